// The query over fixed trees: the DIDL-Lite text of containers and items
// under each Filter, the result buffer's limits and the update id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UPnPBrowse.h"
#include "UPnPXml.h"
#include "cd_test_support.h"

namespace {

using mstest::container;
using mstest::item;

const std::string header = DIDL_HEADER;
const std::string footer = DIDL_FOOTER;

// Two directories stand below the root: 100 with the items 110 and 111, and 200 with the container
// 329. Each query leaves its answer in the members, which the tests then compare.
class Query : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        // This item has every optional field set, so each Filter shows what it leaves out. The
        // title, URL and creator hold characters that need escaping, and the size does not fit in
        // 32 bits.
        cd_item_t* full = item(110, "Camera & <Co>", "http://h/1?a=1&b=2", 1700000000);
        full->size = 123456789012;
        full->duration = 3725;
        full->width = 1920;
        full->height = 1080;
        full->bitrate = 8000;
        full->sample_frequency = 48000;
        full->nr_audio_channels = 2;
        full->creator = strdup("O'Brien \"Studio\"");
        full->mime_type = strdup("video/mp2t");
        full->dlna_profile = strdup("MPEG_TS_HD_EU");
        cd_item_t* bare = item(111, "Bare", "http://h/2");
        bare->mime_type = strdup("video/mp4"); // without a profile both defaults apply
        // The last two arguments list container 100 with update id 7. The other directory is made
        // without them, so it lists no container of its own choosing here.
        live = server.add(
            mstest::fixed_cd(server.get(), container(100, "Live", {full, bare}), 100, 7));
        server.add(
            mstest::fixed_cd(server.get(), container(200, "Archive", {container(329, "Today")})));
    }

    // The defaults ask for everything: all properties, no sort, no criteria, no limit on the count
    // and the full buffer. A smaller size tests where a page is cut.
    int query(int id, int mode, const char* filter = "*", const char* sort = "",
              const char* criteria = nullptr, int start = 0, int count = 0,
              size_t size = UPNP_RESULT_SIZE)
    {
        // The buffer is filled with 'Z' and the update id set to 4242 before each call, so a test
        // can tell a value left alone from one written by an earlier query.
        result.assign(size, 'Z');
        update_id = 4242;
        upnp_server_t* s = server.get();
        return upnp_search(s->contentDirectories, s->contentDirectoryCount, id, start, count, mode,
                           criteria, filter, sort, &result[0], size, &returned, &total, &update_id);
    }
    // Stops at the terminator the query wrote and so drops the 'Z' bytes behind it.
    std::string text() const { return result.c_str(); }

    mstest::TestServer server;
    content_directory_t* live;
    std::string result;
    int returned = 0, total = 0;
    unsigned update_id = 0;
};

const char* const container_form
    = "<container id=\"%d\" parentID=\"%d\" restricted=\"1\" childCount=\"%d\">"
      "<dc:title>%s</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
      "</container>";

// The title goes in as it is, so it must already be escaped, and the whole element must fit the
// 512 bytes or snprintf cuts it.
std::string container_text(int id, int parent, int children, const char* title)
{
    char buffer[512];
    snprintf(buffer, sizeof(buffer), container_form, id, parent, children, title);
    return buffer;
}

// Object 1 answers as object 0 does, in both modes; its metadata even carries the id 0, with -1 as
// the parent.
TEST_F(Query, RootAndItsAlias)
{
    for (int id : {0, 1}) {
        ASSERT_EQ(query(id, UPNP_BROWSE_DIRECT_CHILDREN), 0);
        EXPECT_EQ(text(),
                  header + container_text(100, 0, 2, "Live") + container_text(200, 0, 1, "Archive")
                      + footer);
        EXPECT_EQ(returned, 2);
        EXPECT_EQ(total, 2);
        EXPECT_EQ(update_id, 4242u) << "object 0 leaves the update id alone";
    }
    ASSERT_EQ(query(1, UPNP_BROWSE_METADATA), 0);
    EXPECT_EQ(text(), header + container_text(0, -1, 2, "root") + footer);
}

// The expected text is put together from pieces in the order the server writes them. That order is
// fixed and does not follow the order of names in the Filter.
TEST_F(Query, ItemUnderEachFilter)
{
    // Id, parent, title and class appear under every Filter, even one that names none of them.
    const std::string head
        = "<item id=\"110\" parentID=\"100\" restricted=\"1\"><dc:title>Camera &amp; &lt;Co&gt;"
          "</dc:title><upnp:class>object.item.videoItem</upnp:class>";
    const std::string date = "<dc:date>2023-11-14T22:13:20</dc:date>";
    const std::string creator = "<dc:creator>O&apos;Brien &quot;Studio&quot;</dc:creator>";
    const std::string protocol
        = " protocolInfo=\"http-get:*:video/mp2t:DLNA.ORG_PN=MPEG_TS_HD_EU;DLNA.ORG_OP=00;"
          "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\"";
    const std::string url = ">http://h/1?a=1&amp;b=2</res></item>";
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, written 1:02:05.
    const std::string all_res
        = "<res size=\"123456789012\" duration=\"1:02:05\" bitrate=\"8000\" "
          "sampleFrequency=\"48000\" nrAudioChannels=\"2\" resolution=\"1920x1080\""
        + protocol + url;
    // An empty Filter, or one with only unknown names, gives everything and adds writeStatus,
    // which "*" leaves out. A name works without its prefix and after a blank. "res" alone brings
    // just protocolInfo, while "res@duration" brings the element with that attribute and no
    // protocolInfo. Without any res name the element is missing.
    const struct {
        const char* filter;
        std::string body;
    } cases[] = {
        {"*", head + date + creator + all_res},
        {"", head + "<upnp:writeStatus>PROTECTED</upnp:writeStatus>" + date + creator + all_res},
        {"dc:title,upnp:class",
         head + "<upnp:writeStatus>PROTECTED</upnp:writeStatus>" + date + creator + all_res},
        {"dc:date", head + date + "</item>"},
        {"creator, res@duration", head + creator + "<res duration=\"1:02:05\"" + url},
        {"res", head + "<res" + protocol + url},
        {"res@size,res@resolution,writeStatus",
         head + "<upnp:writeStatus>PROTECTED</upnp:writeStatus>"
             + "<res size=\"123456789012\" resolution=\"1920x1080\"" + url},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(query(110, UPNP_BROWSE_METADATA, c.filter), 0);
        EXPECT_EQ(text(), header + c.body + footer) << "Filter '" << c.filter << "'";
    }
    // Item 111 has the type video/mp4 but no profile, and the answer says video/mpeg: the type is
    // used only together with a profile.
    ASSERT_EQ(query(111, UPNP_BROWSE_METADATA), 0);
    EXPECT_NE(text().find("protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA;"),
              std::string::npos)
        << text();
    EXPECT_EQ(text().find("<dc:date>"), std::string::npos) << "no date, no element";
}

// An unknown id gives 701 and not a single byte is written, not even a terminator, so the caller
// must check the code before it reads the buffer.
TEST_F(Query, UnknownObjectLeavesTheBufferAlone)
{
    EXPECT_EQ(query(999, UPNP_BROWSE_METADATA), 701);
    EXPECT_EQ(result, std::string(UPNP_RESULT_SIZE, 'Z'));
    EXPECT_EQ(returned, 0);
}

TEST_F(Query, ErrorsStillWriteADocument)
{
    // A sort key without "+" or "-" gives 709, but both children are still returned.
    EXPECT_EQ(query(100, UPNP_BROWSE_DIRECT_CHILDREN, "*", "title"), 709);
    EXPECT_EQ(returned, 2);
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the header.
    EXPECT_EQ(text().rfind(header, 0), 0u);
    // The string in the criteria is never closed, which gives 708 and a document without entries.
    // The same criteria passed to a Browse are ignored.
    EXPECT_EQ(query(0, UPNP_SEARCH, "*", "", "dc:title = \"x"), 708);
    EXPECT_EQ(text(), header + footer);
    EXPECT_EQ(query(0, UPNP_BROWSE_DIRECT_CHILDREN, "*", "", "dc:title = \"x"), 0)
        << "Browse takes no criteria";
}

// The 7 comes from the entry given in SetUp. Container 329 can be browsed, but no directory lists
// an update id for it, so the caller's value stays.
TEST_F(Query, UpdateIdOfAListedContainer)
{
    ASSERT_EQ(query(100, UPNP_BROWSE_DIRECT_CHILDREN), 0);
    EXPECT_EQ(update_id, 7u);
    ASSERT_EQ(query(329, UPNP_BROWSE_DIRECT_CHILDREN), 0);
    EXPECT_EQ(update_id, 4242u) << "a container no directory lists";
}

TEST_F(Query, PageEndsWithTheLastWholeEntry)
{
    // Just room for the header, the footer and the first of the two containers.
    size_t size = header.size() + footer.size() + container_text(100, 0, 2, "Live").size() + 1;
    ASSERT_EQ(query(0, UPNP_BROWSE_DIRECT_CHILDREN, "*", "", nullptr, 0, 0, size), 0);
    EXPECT_EQ(text(), header + container_text(100, 0, 2, "Live") + footer);
    EXPECT_EQ(returned, 1);
    // The total counts the matches, not the entries that fitted, so a client can see that more
    // remain to be fetched.
    EXPECT_EQ(total, 2);
    ASSERT_EQ(query(0, UPNP_BROWSE_DIRECT_CHILDREN, "*", "", nullptr, 0, 0, size - 1), 0);
    EXPECT_EQ(text(), header + footer);
    EXPECT_EQ(returned, 0);
}

TEST(QueryBuffer, FullPageOfTheActionBuffer)
{
    mstest::TestServer server;
    cd_item_t* folder = container(200, "Archive");
    std::string title(200, 't');
    // The titles alone take 300 * 200 = 60000 bytes.
    for (int i = 0; i < 300; i++)
        cd_add_item(folder, item(1000 + i, title.c_str()));
    server.add(mstest::fixed_cd(server.get(), folder));
    std::string result(UPNP_RESULT_SIZE, 'Z');
    int returned, total;
    upnp_server_t* s = server.get();
    // The update id may be null when the caller does not need it.
    ASSERT_EQ(upnp_search(s->contentDirectories, 1, 200, 0, 0, UPNP_BROWSE_DIRECT_CHILDREN, nullptr,
                          "*", "", &result[0], result.size(), &returned, &total, nullptr),
              0);
    std::string text = result.c_str();
    EXPECT_EQ(total, 300);
    // The bounds are loose because the exact count depends on the buffer's size; the test needs
    // only a page that was cut somewhere in the middle.
    EXPECT_GT(returned, 50);
    EXPECT_LT(returned, 300);
    EXPECT_LT(text.size(), size_t(UPNP_RESULT_SIZE));
    size_t items = 0;
    for (size_t at = text.find("</item>"); at != std::string::npos;
         at = text.find("</item>", at + 1))
        items++;
    EXPECT_EQ(items, size_t(returned)) << "only whole entries are counted";
    // The footer must stand complete at the very end, directly behind the 7 characters of a
    // closing "</item>"; room for it has to be kept while entries are added.
    EXPECT_EQ(text.substr(text.size() - footer.size()), footer);
    EXPECT_EQ(text.substr(text.size() - footer.size() - 7, 7), "</item>");
}

// Empty, null and wholly unknown Filters all give 0, the value under which the item test above
// sees every property.
TEST(QueryText, FilterMask)
{
    EXPECT_EQ(upnp_filter_mask("*"), 0x2FF1Bu);
    EXPECT_EQ(upnp_filter_mask(""), 0u);
    EXPECT_EQ(upnp_filter_mask(nullptr), 0u);
    EXPECT_EQ(upnp_filter_mask("dc:title,upnp:class"), 0u) << "unknown names add nothing";
    // dc:date alone is 0x1, as the last line shows, so res@size adds 0x300: two bits for one name.
    EXPECT_EQ(upnp_filter_mask("res@size,dc:date"), 0x301u);
    EXPECT_EQ(upnp_filter_mask("*,dc:date"), 0x1u) << "\"*\" counts alone only";
}

// The control byte 0x01 is not allowed in XML 1.0 and is dropped. Each byte that is not valid
// UTF-8 becomes one U+FFFD, written ef bf bd: two for ff fe, three for the surrogate ed a0 80. The
// valid two- and four-byte characters pass unchanged.
TEST(QueryText, StrangeBytesStayValidXml)
{
    mstest::TestServer server;
    server.add(mstest::fixed_cd(
        server.get(),
        container(200, "A\x01rchive \xff\xfe caf\xc3\xa9 \xed\xa0\x80 \xf0\x9f\x8e\xa5")));
    std::string result(UPNP_RESULT_SIZE, 'Z');
    int returned, total;
    upnp_server_t* s = server.get();
    ASSERT_EQ(upnp_search(s->contentDirectories, 1, 200, 0, 0, UPNP_BROWSE_METADATA, nullptr, "*",
                          "", &result[0], result.size(), &returned, &total, nullptr),
              0);
    EXPECT_NE(std::string(result.c_str())
                  .find("<dc:title>Archive \xef\xbf\xbd\xef\xbf\xbd caf\xc3\xa9 "
                        "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xf0\x9f\x8e\xa5</dc:title>"),
              std::string::npos)
        << result.c_str();
}

// The SOAP answer's Result is written escaped at once; it is the plain
// document escaped, entry for entry, also where a page is cut at the
// buffer's end and for every Filter, sort and error.
TEST(QueryText, EscapedResultIsThePlainDocumentEscaped)
{
    // This test does not use the Query fixture, so it sets the zone itself.
    setenv("TZ", "UTC", 1);
    tzset();
    mstest::TestServer server;
    cd_item_t* folder = container(200, "Archive & \"co\"");
    std::string title(150, 't');
    // A protocol info of quotes: ten bytes each once escaped twice.
    cd_item_t* quotes = item(999, "quotes");
    // A quote becomes &quot; in the document and &amp;quot; in the escaped Result, so this type
    // alone takes 254 * 6 = 1524 bytes in one and 2540 in the other. The profile is needed for the
    // type to be used at all.
    quotes->mime_type = strdup(std::string(254, '"').c_str());
    quotes->dlna_profile = strdup("P");
    cd_add_item(folder, quotes);
    // The remainders mix long titles with ones full of markup and invalid bytes, and items with
    // and without optional fields. Only five different dates occur, so sorting by date leaves ties
    // for the title to settle.
    for (int i = 0; i < 300; i++) {
        std::string t = (i % 3 ? title : "Q&A <" + std::to_string(i % 7) + "> 'x' \x01\xff");
        cd_item_t* n = item(1000 + i, t.c_str(), "http://h/r?a=1&b=2", 1700000000 + 3600 * (i % 5));
        n->size = 1000 + i;
        n->duration = i * 61;
        if (i % 4 == 0) {
            n->width = 640;
            n->height = 360;
            n->creator = strdup("O'Brien");
            n->mime_type = strdup(i % 8 ? "video/mp4" : "video/mp2t");
            n->dlna_profile = strdup(i % 8 ? "AVC_MP4_MP_SD_AAC_MULT5" : "MPEG_TS<HD>");
        }
        cd_add_item(folder, n);
    }
    server.add(mstest::fixed_cd(server.get(), folder));
    upnp_server_t* s = server.get();
    // The rows cover whole and cut pages, a later page with two sort keys, a refused sort and
    // criteria, a search and an unknown object. With 4000 bytes the quotes item takes up a good
    // part of the page.
    const struct {
        int id, mode, start, count;
        const char *filter, *sort, *criteria;
        size_t size;
    } cases[] = {
        {200, UPNP_BROWSE_DIRECT_CHILDREN, 0, 50, "*", "", nullptr, UPNP_RESULT_SIZE},
        {200, UPNP_BROWSE_DIRECT_CHILDREN, 0, 0, "*", "", nullptr, UPNP_RESULT_SIZE},
        {200, UPNP_BROWSE_DIRECT_CHILDREN, 250, 50, "", "-dc:date,+dc:title", nullptr, UPNP_RESULT_SIZE},
        {200, UPNP_BROWSE_DIRECT_CHILDREN, 0, 10, "res@protocolInfo,dc:creator", "", nullptr, 4000},
        {200, UPNP_BROWSE_DIRECT_CHILDREN, 0, 10, "*", "bad", nullptr, UPNP_RESULT_SIZE},
        {200, UPNP_BROWSE_METADATA, 0, 0, "*", "", nullptr, UPNP_RESULT_SIZE},
        {0, UPNP_SEARCH, 0, 20, "*", "+dc:title", "dc:title contains \"Q&A\"", UPNP_RESULT_SIZE},
        {0, UPNP_SEARCH, 0, 20, "*", "", "dc:title = \"x", UPNP_RESULT_SIZE},
        {4242, UPNP_BROWSE_DIRECT_CHILDREN, 0, 10, "*", "", nullptr, UPNP_RESULT_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " mode " + std::to_string(c.mode) + " " + c.sort + " " +
                     std::to_string(c.size));
        std::string plain(c.size, 'Z');
        // Both sides start from equal values, so an output that one call sets and the other leaves
        // alone shows up as a difference.
        int returned = -1, total = -1;
        unsigned plain_update = 5, escaped_update = 5;
        int code = upnp_search(s->contentDirectories, 1, c.id, c.start, c.count, c.mode, c.criteria, c.filter,
                               c.sort, &plain[0], plain.size(), &returned, &total, &plain_update);
        int escaped_returned = -1, escaped_total = -1, escaped_code = -1;
        size_t length = 0;
        // c.size limits the plain text, not the longer escaped one. Otherwise the two pages would
        // end at different entries.
        char* escaped = upnp_search_escaped(s->contentDirectories, 1, c.id, c.start, c.count, c.mode, c.criteria,
                                            c.filter, c.sort, c.size, &length, &escaped_returned, &escaped_total,
                                            &escaped_update, &escaped_code);
        EXPECT_EQ(escaped_code, code);
        EXPECT_EQ(escaped_returned, returned);
        EXPECT_EQ(escaped_total, total);
        EXPECT_EQ(escaped_update, plain_update);
        // An unknown object gives no document, so the result is null and there is nothing to
        // compare or free. The refused sort and criteria go on, as they still give one.
        if (code == UPNP_CD_NO_SUCH_OBJECT) {
            EXPECT_EQ(escaped, nullptr);
            continue;
        }
        ASSERT_NE(escaped, nullptr);
        std::string text = plain.c_str();
        // The length is worked out first, so the string has exactly the room that XmlEscape fills.
        std::string expected(XmlEscapedLength(text.c_str()), '\0');
        XmlEscape(&expected[0], text.c_str());
        EXPECT_EQ(std::string(escaped, length), expected);
        // The length leaves out the terminator; strlen agreeing with it also shows that no zero
        // byte stands inside the text.
        EXPECT_EQ(strlen(escaped), length);
        // The escaped text is allocated for the caller, who must free it.
        free(escaped);
    }
}

} // namespace
