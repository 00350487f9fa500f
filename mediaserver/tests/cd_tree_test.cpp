// The item tree, its JSON list, the search criteria and the selection,
// sort and paging of a query.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "UPnPContentDirectory.h"
#include "UPnPSearchCriteria.h"
#include "cd_test_support.h"

namespace {

using mstest::container;
using mstest::item;

// Builds small trees by hand and checks what the directory functions make of them: lookup and
// removal, JSON text, matching of single nodes, and sorted or paged lists. The criteria tests call
// cd_search_match directly, while the filter tests send criteria, sort and page limits together
// through cd_filter_items or cd_filter_children. Sorted pages are also compared with a plain
// selection sort written here. Each test frees its own trees; a page is a separate array released
// with free, and its nodes stay in the tree.
TEST(ItemTree, AddFindAndFree)
{
    cd_item_t* live = container(100, "Live");
    cd_item_t* first = item(110, "Camera");
    cd_add_item(live, first);
    EXPECT_EQ(first->parent_id, 100);
    EXPECT_EQ(live->children, first);
    cd_add_item(live, item(111, "Stage"));
    EXPECT_EQ(first->next->id, 111) << "appended after the first";

    // The inner container shares the title "Camera" with item 110, so the title lookup below has
    // two candidates of different kinds.
    cd_item_t* archive = container(200, "Archive", {container(328, "Camera", {item(339, "Deep")})});
    cd_item_t* top = container(0, "root", {live, archive});
    EXPECT_EQ(cd_find_item_by_id(top, 100), live);
    EXPECT_EQ(cd_find_item_by_id(top, 339)->title, std::string("Deep"));
    EXPECT_EQ(cd_find_item_by_id(top, 12345), nullptr);
    EXPECT_EQ(cd_find_item_by_title(top, "Camera"), first)
        << "the container of that title is passed over";
    // The title exists, but only on a container, and the title lookup returns items only.
    EXPECT_EQ(cd_find_item_by_title(top, "Archive"), nullptr);
    // Only direct children count: live and archive, not the nodes below them.
    EXPECT_EQ(cd_child_count(top), 2);

    // The first argument may be any ancestor, not just the parent: 328 hangs under archive and the
    // next one removed under live, yet both calls pass top.
    cd_free_item(top, cd_find_item_by_id(top, 328));
    EXPECT_EQ(archive->children, nullptr);
    // Removes the head of a list, so the parent's children pointer has to move on to 111. The
    // variable first must not be used after this.
    cd_free_item(top, first);
    EXPECT_EQ(live->children->id, 111);
    cd_free_items(top); // nested containers: every node once (the sanitizer build checks)
    cd_free_items(nullptr);
}

TEST(ItemTree, JsonListOfItems)
{
    // Containers produce no objects of their own, so a tree without items leaves both the text and
    // the count as they were.
    cd_item_t* only_containers = container(200, "Archive", {container(329, "Today")});
    // The caller writes the opening bracket and the function appends behind it; the closing
    // bracket is not added either, as the expected texts show.
    char text[4096] = "[";
    int count = 0;
    EXPECT_EQ(cd_items_to_json(only_containers, text, sizeof(text), &count), 0);
    EXPECT_EQ(std::string(text), "[");
    EXPECT_EQ(count, 0);

    cd_item_t* live = container(100, "Live", {item(110, "Cam \"1\"", "http://a/1?x=1&y=2")});
    cd_item_t* archive
        = container(200, "Archive", {container(329, "Today", {item(339, "Rec\\1", "http://a/2")})});
    // Text and count carry over from one call to the next, so the second call continues the same
    // list, puts a comma before its object and raises the count from 1 to 2.
    EXPECT_EQ(cd_items_to_json(live, text, sizeof(text), &count), 0);
    EXPECT_EQ(cd_items_to_json(archive, text, sizeof(text), &count), 0);
    EXPECT_EQ(std::string(text),
              "[{\"Id\":\"110\",\"Title\":\"Cam \\\"1\\\"\",\"URI\":\"http://a/1?x=1&y=2\"},"
              "{\"Id\":\"339\",\"Title\":\"Rec\\\\1\",\"URI\":\"http://a/2\"}");
    EXPECT_EQ(count, 2);

    // A list that does not fit ends with its last whole object.
    char small[60] = "[";
    count = 0;
    // Each object takes 44 characters. The bracket and the first one make 45, which fits in 60
    // with the end mark; a comma and the second would make 90.
    cd_item_t* two = container(1, "c", {item(2, "a"), item(3, "b")});
    EXPECT_EQ(cd_items_to_json(two, small, sizeof(small), &count), -1);
    EXPECT_EQ(std::string(small), "[{\"Id\":\"2\",\"Title\":\"a\",\"URI\":\"http://h/v.ts\"}");
    EXPECT_EQ(count, 1);
    cd_free_items(two);
    cd_free_items(only_containers);
    cd_free_items(live);
    cd_free_items(archive);
}

struct CriteriaCase {
    const char* criteria;
    int item_match; // against the item titled "Lecture one"
    int container_match; // against the container titled "Lectures"
    // 0 when the criteria can be parsed, otherwise 708. It is compared after the item's run only.
    int error;
};

TEST(SearchCriteria, Table)
{
    // Class names are compared segment by segment and empty segments are skipped, so
    // "object..item." still matches an item, while a name longer than the item's own class does
    // not. A leading ^ ties contains to the start of the title: "^Lec" fits "Lecture one" but
    // "^one" does not. Operands of the wrong kind give no match even with !=, and this is not an
    // error; only text that cannot be parsed gives 708.
    const CriteriaCase cases[] = {
        {nullptr, 1, 1, 0},
        {"", 1, 1, 0},
        {"*", 1, 1, 0},
        {"upnp:class derivedfrom \"object.item\"", 1, 0, 0},
        {"upnp:class derivedfrom \"object.container\"", 0, 1, 0},
        {"upnp:class derivedfrom \"object\"", 1, 1, 0},
        {"upnp:class derivedfrom \"object.item.videoItem\"", 1, 0, 0},
        {"upnp:class derivedfrom \"object..item.\"", 1, 0, 0},
        {"upnp:class derivedfrom \"object.item.videoItem.more\"", 0, 0, 0},
        {"upnp:class = \"object.item.videoItem\"", 1, 0, 0},
        {"upnp:class != \"object.item.videoItem\"", 0, 1, 0},
        {"dc:title contains \"^Lec\"", 1, 1, 0},
        {"dc:title contains \"^one\"", 0, 0, 0},
        {"dc:title contains \"one\"", 1, 0, 0},
        {"dc:title contains \"ONE\"", 0, 0, 0},
        {"dc:title doesNotContain \"one\"", 0, 1, 0},
        {"dc:title = \"Lectures\"", 0, 1, 0},
        {"dc:title exists true", 1, 1, 0},
        {"dc:title exists false", 0, 0, 0},
        {" ( upnp:class derivedfrom \"object.item\" )  and  ( dc:title contains \"one\" ) ", 1, 0,
         0},
        {"(upnp:class derivedfrom \"object.item\")or(dc:title = \"Lectures\")", 1, 1, 0},
        // and binds tighter than or
        {"dc:title = \"x\" or dc:title = \"Lecture one\" and upnp:class derivedfrom "
         "\"object.item\"",
         1, 0, 0},
        {"dc:title = \"Lectures\" or dc:title = \"x\" and true", 0, 1, 0},
        {"true", 1, 1, 0},
        {"false", 0, 0, 0},
        {"trueish", 1, 1, 0}, // the word is taken; nothing after it is checked
        {"\"a text\"", 0, 0, 0}, // a final text is no match
        {"dc:title = \"Lectures\" trailing words", 0, 1, 0},
        // Operands of the wrong kinds count as no match.
        {"dc:title = true", 0, 0, 0},
        {"true and \"x\"", 0, 0, 0},
        {"dc:title < \"b\"", 0, 0, 0},
        {"dc:title != true", 0, 0, 0},
        // Not parsable: only two properties exist; quotes and parentheses must close.
        {"dc:creator exists true", 0, 0, 708},
        {"@refID exists false", 0, 0, 708},
        {"dc:title = \"unterminated", 0, 0, 708},
        {"(dc:title = \"a\"", 0, 0, 708},
        {"dc:title =", 0, 0, 708},
        {"   ", 0, 0, 708},
        {"and true", 0, 0, 708},
    };
    cd_item_t* it = item(11, "Lecture one");
    cd_item_t* co = container(10, "Lectures");
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a call that fails to set it is noticed.
        int error = -1;
        EXPECT_EQ(cd_search_match(c.criteria, it, &error), c.item_match)
            << (c.criteria ? c.criteria : "(none)");
        EXPECT_EQ(error, c.error) << (c.criteria ? c.criteria : "(none)");
        EXPECT_EQ(cd_search_match(c.criteria, co, &error), c.container_match)
            << (c.criteria ? c.criteria : "");
    }
    cd_free_items(it);
    cd_free_items(co);
}

TEST(SearchCriteria, TitlesAreValuesNeverCriteriaText)
{
    // Pasted into the criteria as text, this title would add an alternative, "a" = "a", that is
    // true for everything. Kept as a value it is just a string different from "nothing".
    cd_item_t* sly = item(1, "x\" or \"a\" = \"a");
    cd_item_t* quoted = item(2, "say \"hi\"");
    int error;
    EXPECT_EQ(cd_search_match("dc:title = \"nothing\"", sly, &error), 0);
    // The title has quotes inside. If it were cut at the first of them it would be equal to "say
    // ", so the contains test must succeed and the equality test after it must fail.
    EXPECT_EQ(cd_search_match("dc:title contains \"say \"", quoted, &error), 1) << "compared whole";
    EXPECT_EQ(cd_search_match("dc:title = \"say \"", quoted, &error), 0);
    EXPECT_EQ(error, 0);
    // Property names inside a quoted text are text.
    EXPECT_EQ(cd_search_match("\"dc:title\" = \"dc:title\"", sly, &error), 1);
    cd_free_items(sly);
    cd_free_items(quoted);
}

TEST(SearchCriteria, LengthAndDepthAreBounded)
{
    cd_item_t* it = item(1, "a");
    // A depth of 3 gives "(((true)))", which is 2 * depth + 4 characters.
    auto nested = [](int depth) {
        return std::string(size_t(depth), '(') + "true" + std::string(size_t(depth), ')');
    };
    int error;
    // The limit itself is still allowed; one more level is refused with 708 rather than treated as
    // a plain mismatch.
    EXPECT_EQ(cd_search_match(nested(SEARCH_CRITERIA_MAX_DEPTH).c_str(), it, &error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(cd_search_match(nested(SEARCH_CRITERIA_MAX_DEPTH + 1).c_str(), it, &error), 0);
    EXPECT_EQ(error, 708);
    // This text has more than twice the permitted number of characters, so it is over the length
    // limit whatever the depth limit is.
    EXPECT_EQ(cd_search_match(nested(SEARCH_CRITERIA_MAX_LENGTH).c_str(), it, &error), 0);
    EXPECT_EQ(error, 708);

    std::string chain = "true";
    // The added text has 9 characters, so the loop ends fewer than 9 short of the limit. The 10
    // characters added after it therefore go over the limit whatever its value.
    while (chain.size() + 9 <= SEARCH_CRITERIA_MAX_LENGTH)
        chain += " and true";
    EXPECT_EQ(cd_search_match(chain.c_str(), it, &error), 1)
        << "a long flat chain needs no deep recursion";
    chain += " and false";
    EXPECT_EQ(cd_search_match(chain.c_str(), it, &error), 0);
    // Without this check the 0 above could also come from the final "false"; the code shows that
    // the text was refused.
    EXPECT_EQ(error, 708) << "too long";
    cd_free_items(it);
}

TEST(SortCriteria, Keys)
{
    cd_sort_key_t keys[CD_SORT_MAX_KEYS];
    EXPECT_EQ(cd_parse_sort_criteria("", keys), 0);
    EXPECT_EQ(cd_parse_sort_criteria("-dc:date,+dc:title", keys), 2);
    // Property 2 is dc:date; selection_order below relies on 1 being dc:title.
    EXPECT_EQ(keys[0].property, 2);
    EXPECT_TRUE(keys[0].descending);
    EXPECT_FALSE(keys[1].descending);
    // Five keys go in and four come back: both properties with both signs make four different
    // keys, and the fifth repeats the first.
    EXPECT_EQ(cd_parse_sort_criteria("+dc:title,+dc:date,-dc:title,-dc:date,+dc:title", keys), 4);
    // Every key needs a sign and an exact name, with no blank before it and no empty key after a
    // comma. One bad key spoils the whole list, and -1 keeps that apart from the 0 of an empty
    // list.
    for (const char* bad :
         {"dc:title", " +dc:title", "+dc:titles", "+upnp:class", "+dc:title,", "+", "-dc:date,x"})
        EXPECT_EQ(cd_parse_sort_criteria(bad, keys), -1) << bad;
}

class FilterItems : public ::testing::Test {
protected:
    // By title the order is 12, 15, 14, 11, 13, and 11, 13 and 15 have the same date, so a sorted
    // result cannot be mistaken for listing order and ties do occur.
    void SetUp() override
    {
        // Five items under one container; two share a date.
        folder = container(10, "Folder",
                           {item(11, "delta", nullptr, 300), item(12, "alpha", nullptr, 100),
                            item(13, "echo", nullptr, 300), item(14, "charlie", nullptr, 200),
                            item(15, "bravo", nullptr, 300)});
    }
    void TearDown() override { cd_free_items(folder); }

    // Runs one query and returns the ids of its page. The counts and the result code stay in the
    // fixture's members for the test to check, until the next run overwrites them.
    std::vector<int> run(const char* sort, int start = 0, int count = 0,
                         const char* criteria = nullptr, int depth = CD_DEPTH_SIBLINGS)
    {
        cd_query_filter_t filter = {criteria, start, count, sort};
        // A sibling query starts at the first child and walks along the list; with other depths
        // the folder itself is the starting object.
        cd_item_t* first = depth == CD_DEPTH_SIBLINGS ? folder->children : folder;
        cd_item_t** page = cd_filter_items(first, depth, &filter, &returned, &total, &result);
        std::vector<int> ids;
        for (int i = 0; i < returned; i++)
            ids.push_back(page[i]->id);
        // Releases only the array; the nodes belong to folder and are freed in TearDown.
        free(page);
        return ids;
    }

    cd_item_t* folder;
    int returned = 0, total = 0, result = 0;
};

TEST_F(FilterItems, SortKeys)
{
    EXPECT_EQ(run("+dc:title"), (std::vector<int>{12, 15, 14, 11, 13}));
    // The three items dated 300 are ordered by title: bravo 15, delta 11, echo 13. Then come 14
    // with 200 and 12 with 100.
    EXPECT_EQ(run("-dc:date,+dc:title"), (std::vector<int>{15, 11, 13, 14, 12}));
    // With no second key the ties depend on the swaps. 11 stays first, 13 changes places with 12,
    // then 15 changes places with 12, which ends last.
    EXPECT_EQ(run("-dc:date"), (std::vector<int>{11, 13, 15, 14, 12}));
    EXPECT_EQ(run(""), (std::vector<int>{11, 12, 13, 14, 15}));
    // A sort text that cannot be parsed sets 709, yet the page still arrives in listing order.
    EXPECT_EQ(run("dc:title"), (std::vector<int>{11, 12, 13, 14, 15}));
    EXPECT_EQ(result, 709);
}

TEST_F(FilterItems, PagingAndCriteria)
{
    EXPECT_EQ(run("+dc:title", 2, 2), (std::vector<int>{14, 11})) << "matches 3 and 4";
    EXPECT_EQ((std::vector<int>{returned, total, result}), (std::vector<int>{2, 5, 0}));
    // Start counts from 0, so one match is left after four are skipped, and asking for ten returns
    // just that one.
    EXPECT_EQ(run("+dc:title", 4, 10), (std::vector<int>{13}));
    // A start past the end gives an empty page, but the total still reports all matches.
    EXPECT_EQ(run("+dc:title", 7, 0), (std::vector<int>{}));
    EXPECT_EQ(total, 5);
    EXPECT_EQ(run("+dc:title", -3, -1), (std::vector<int>{12, 15, 14, 11, 13}))
        << "below 0 counts as 0";

    // Only "echo" has no "a". The matches in title order are 12, 15, 14, 11, and skipping one
    // leaves the last three.
    EXPECT_EQ(run("+dc:title", 1, 0, "dc:title contains \"a\""), (std::vector<int>{15, 14, 11}));
    EXPECT_EQ(total, 4) << "the page counts among the matches";
    EXPECT_EQ(run("", 0, 0, "upnp:class derivedfrom \"object.container\"", CD_SEARCH_DEPTH),
              (std::vector<int>{10}))
        << "a search starts at the object itself";
    // Depth 0 looks at the folder alone, so its items are not listed although "*" would match
    // them.
    EXPECT_EQ(run("", 0, 0, "*", 0), (std::vector<int>{10}));
    EXPECT_EQ(run("", 0, 0, "dc:title = \"x", CD_SEARCH_DEPTH), (std::vector<int>{}));
    EXPECT_EQ((std::vector<int>{returned, total, result}), (std::vector<int>{0, 0, 708}));
    run("bad", 0, 0, "dc:title = \"x", CD_SEARCH_DEPTH);
    EXPECT_EQ(result, 709) << "the sort error is found first";
}

// The order of a sort is the selection sort's: the smallest remaining node,
// the first found among equals, is swapped into each place in turn, over
// all candidates before the criteria pick the matches. Ties are where that
// differs from a stable sort (b1 b2 a sorts to a b2 b1).
std::vector<int> selection_order(std::vector<cd_item_t*> nodes, const char* sort, const char* criteria,
                                 int start, int count, int* total)
{
    cd_sort_key_t keys[CD_SORT_MAX_KEYS];
    int key_count = cd_parse_sort_criteria(sort, keys);
    // Compares by the first key that differs. Dates are reduced to -1, 0 or 1, because a 64-bit
    // difference squeezed into an int could lose its sign.
    auto less = [&](const cd_item_t* a, const cd_item_t* b) {
        for (int k = 0; k < key_count; k++) {
            int c = keys[k].property == 1 ? strcmp(a->title, b->title) : (a->date > b->date) - (a->date < b->date);
            if (c)
                return keys[k].descending ? c > 0 : c < 0;
        }
        return false;
    };
    for (size_t i = 0; i < nodes.size(); i++) {
        size_t smallest = i;
        // Only a strictly smaller node replaces the current choice, so the first found among
        // equals is kept.
        for (size_t j = i + 1; j < nodes.size(); j++)
            if (less(nodes[j], nodes[smallest]))
                smallest = j;
        // The node that was in this place moves to where the chosen one stood, possibly behind its
        // equals.
        std::swap(nodes[i], nodes[smallest]);
    }
    std::vector<int> page;
    *total = 0;
    for (cd_item_t* n : nodes) {
        int error = 0;
        if (!cd_search_match(criteria, n, &error))
            continue;
        // The total grows for every match, even when the page is full, and its value before the
        // increment is the match's position from 0. Start 3 and count 4 thus take positions 3 to
        // 6, and a count of 0 sets no limit.
        if ((*total)++ >= start && (count <= 0 || int(page.size()) < count))
            page.push_back(n->id);
    }
    return page;
}

TEST(FilterItemsOrder, SortIsTheSelectionSortsOrder)
{
    cd_item_t* folder = mstest::container(10, "Folder");
    const char* titles[] = {"b", "a", "c", "b", "a"};
    std::vector<cd_item_t*> nodes;
    // A fixed seed gives the same 60 nodes in each run, so a failure can be repeated.
    unsigned seed = 7;
    for (int i = 0; i < 60; i++) {
        seed = seed * 1103515245u + 12345u;
        // Three titles and three dates allow only nine combinations for 60 nodes, so ties are
        // certain even when sorting by both keys.
        cd_item_t* n = mstest::item(100 + i, titles[(seed >> 16) % 5], nullptr, int64_t((seed >> 8) % 3));
        cd_add_item(folder, n);
        // Keeps the same order as the folder's list; the reference sort must start from the order
        // the tested function sees, since ties depend on it.
        nodes.push_back(n);
    }
    const struct {
        const char* sort;
        const char* criteria;
        int start, count;
    } cases[] = {
        {"+dc:title", nullptr, 0, 0},
        {"+dc:title", nullptr, 0, 5},
        {"+dc:title", nullptr, 37, 10},
        {"-dc:title", nullptr, 0, 0},
        {"+dc:date", nullptr, 0, 0},
        {"-dc:date,+dc:title", nullptr, 0, 0},
        {"+dc:title,-dc:date", nullptr, 20, 20},
        {"+dc:date", "dc:title = \"b\"", 0, 0},
        {"+dc:date", "dc:title = \"b\"", 3, 4},
        {"-dc:title", "dc:title != \"c\"", 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sort) + " " + (c.criteria ? c.criteria : "-") + " " + std::to_string(c.start) +
                     "/" + std::to_string(c.count));
        int expected_total = 0;
        // The nodes are passed by value, so each case sorts a fresh copy in listing order and not
        // the result of the case before.
        std::vector<int> expected = selection_order(nodes, c.sort, c.criteria, c.start, c.count, &expected_total);
        cd_query_filter_t filter = {c.criteria, c.start, c.count, c.sort};
        int returned = 0, total = 0, result = -1;
        cd_item_t** page = cd_filter_items(folder->children, CD_DEPTH_SIBLINGS, &filter, &returned, &total, &result);
        // Stops the test here, because the loop below reads from the array.
        ASSERT_NE(page, nullptr);
        std::vector<int> ids;
        for (int i = 0; i < returned; i++)
            ids.push_back(page[i]->id);
        free(page);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ids, expected);
        EXPECT_EQ(total, expected_total);
    }
    // The "a" of 4 changes places with 1, giving 4, 3, 1; a stable sort would give 4, 1, 3.
    cd_item_t* tie = mstest::container(2, "Tie", {mstest::item(1, "b"), mstest::item(3, "b"), mstest::item(4, "a")});
    cd_query_filter_t filter = {nullptr, 0, 0, "+dc:title"};
    int returned = 0, total = 0, result = 0;
    cd_item_t** page = cd_filter_items(tie->children, CD_DEPTH_SIBLINGS, &filter, &returned, &total, &result);
    ASSERT_EQ(returned, 3);
    EXPECT_EQ((std::vector<int>{page[0]->id, page[1]->id, page[2]->id}), (std::vector<int>{4, 3, 1}));
    free(page);
    cd_free_items(tie);
    cd_free_items(folder);
}

// A page in listing order comes from an array of the children; every change
// of the list, through the tree's functions or by hand, is seen by the next
// page.
TEST(FilterItemsOrder, ChildrenPageFollowsChangesOfTheList)
{
    cd_item_t* folder = mstest::container(10, "Folder", {mstest::item(11, "a"), mstest::item(12, "b")});
    auto page = [&](int start, int count) {
        cd_query_filter_t filter = {nullptr, start, count, ""};
        int returned = 0, total = 0, result = -1;
        // Takes the container itself, where cd_filter_items is given the first child.
        cd_item_t** nodes = cd_filter_children(folder, &filter, &returned, &total, &result);
        std::vector<int> ids{total};
        for (int i = 0; i < returned; i++)
            ids.push_back(nodes[i]->id);
        free(nodes);
        return ids;
    };
    EXPECT_EQ(page(0, 0), (std::vector<int>{2, 11, 12})) << "total first, then the ids";
    cd_add_item(folder, mstest::item(13, "c"));
    EXPECT_EQ(page(1, 5), (std::vector<int>{3, 12, 13}));
    EXPECT_EQ(cd_child_count(folder), 3);
    cd_free_item(folder, folder->children->next);
    EXPECT_EQ(page(0, 0), (std::vector<int>{2, 11, 13}));
    // By hand, as the archive lends and takes back its age containers.
    cd_item_t* other = mstest::container(20, "Other");
    other->children = folder->children;
    folder->children = nullptr;
    // Needed after each change made directly to the children pointer, since no tree function took
    // part that could note it.
    cd_children_changed(folder);
    EXPECT_EQ(page(0, 0), (std::vector<int>{0}));
    EXPECT_EQ(page(5, 1), (std::vector<int>{0}));
    folder->children = other->children;
    // Both containers are freed at the end, so only one may hold the list or its nodes would be
    // freed twice.
    other->children = nullptr;
    cd_children_changed(folder);
    EXPECT_EQ(page(0, 1), (std::vector<int>{2, 11}));
    // The pointers are collected before the detach, because afterwards folder no longer leads to
    // these nodes and freeing it does not free them.
    std::vector<cd_item_t*> detached;
    for (cd_item_t* c = folder->children; c; c = c->next)
        detached.push_back(c);
    cd_detach_children(folder);
    EXPECT_EQ(page(0, 0), (std::vector<int>{0}));
    for (cd_item_t* c : detached)
        cd_free_items(c);
    cd_free_items(other);
    cd_free_items(folder);
}

} // namespace
