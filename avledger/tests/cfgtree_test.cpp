// Configuration tree: node paths and the singleton loaded from both profiles.
#include <cfg/configdb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char kHeader[] = "##config file, version 1\n"
                       "## Format: reserved:reserved:key:value name:reserved:value data\n";

// The singleton loads on first use, so the profiles are placed before main.
struct Profiles {
    // Runs during static initialisation, so both variables already name files in a fresh folder
    // when a test first touches the singleton. Without the folder no test could run, hence the
    // abort.
    Profiles()
    {
        char tmpl[] = "/tmp/cfgtree-test-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        factory = dir + "/factory.cf";
        user = dir + "/default.cf";
        setenv("FACTORY_PROFILE", factory.c_str(), 1);
        setenv("CONFIG_PROFILE", user.c_str(), 1);
    }
    ~Profiles()
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // Each call replaces both files whole, since ofstream truncates. The stream temporaries close
    // at the end of their statements, so the text is in the files before a following reload()
    // reads them. An empty argument leaves just the header.
    void write(const std::string& factoryLines, const std::string& userLines) const
    {
        std::ofstream(factory) << kHeader << factoryLines;
        std::ofstream(user) << kHeader << userLines;
    }
    std::string dir, factory, user;
} profiles;

std::vector<std::string> childNames(const cfg::Node& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.children)
        names.push_back(child->name);
    return names;
}

TEST(CfgNode, LookupsAndPaths)
{
    cfg::Node root("root");
    // A root made from a name alone is its own parent, not a node with a null parent, so code
    // climbing the tree has to stop where a node equals its parent.
    EXPECT_EQ(root.parent, &root);
    const cfg::Node& constRoot = root;
    // The const operator[] returns the shared nullNode for an unknown path and creates nothing.
    // The non-const one used below creates each missing component with an empty value, which is
    // why lookups here go through constRoot.
    const cfg::Node& missing = constRoot["a/b"];
    EXPECT_EQ(&missing, &cfg::Node::nullNode);
    EXPECT_TRUE(missing.value.empty());
    EXPECT_TRUE(missing.children.empty());
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(root.findSubnode("a"), nullptr);

    cfg::Node& b = root["a/b"];
    EXPECT_EQ(b.name, "b");
    EXPECT_EQ(b.value, "");
    ASSERT_NE(root.findSubnode("a"), nullptr);
    EXPECT_EQ(root.findSubnode("a")->value, "");
    EXPECT_EQ(b.parent, root.findSubnode("a"));
    EXPECT_EQ(&root["a/b"], &b);
    EXPECT_EQ(&constRoot["a/"], root.findSubnode("a"));

    root.add("x//y", "v");
    EXPECT_EQ(constRoot["x//y"].value, "v");
    // A doubled slash counts as a component with an empty name: x holds a child "", and that child
    // holds y.
    EXPECT_EQ(childNames(constRoot["x"]), std::vector<std::string> { "" });
    // Node a still holds b here; the refused removal leaves it in place.
    EXPECT_FALSE(root.remove("a"));
    EXPECT_NE(root.findSubnode("a"), nullptr);
}

TEST(CfgNode, AddKeepsExistingNodes)
{
    cfg::Node root("root");
    root.add("a/b", "2");
    // Caught by hand because the message is checked as well as the type.
    try {
        root.add("a/b", "1");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "node already exists");
    }
    EXPECT_EQ(root["a/b"].value, "2");
    // Node a came into being only as the parent of a/b, yet it counts as existing: add() throws
    // and its empty value stays.
    EXPECT_THROW(root.add("a", "x"), std::invalid_argument);
    EXPECT_EQ(root["a"].value, "");
    root.add("a/c", "3");
    EXPECT_EQ(childNames(root["a"]), (std::vector<std::string> { "b", "c" }));
}

// Callers walk and may change children directly: lookups and adds still see
// the list as it is, and the first child of a name wins.
TEST(CfgNode, ChildrenChangedDirectlyAreSeen)
{
    cfg::Node root("root");
    for (int i = 0; i < 1000; i++)
        root.add("s/K" + std::to_string(i), std::to_string(i));
    cfg::Node& s = root["s"];
    const cfg::Node& constS = s;
    EXPECT_EQ(constS["K999"].value, "999");

    s.children.push_back(std::make_shared<cfg::Node>(&s, "K5", "second"));
    s.children.push_back(std::make_shared<cfg::Node>(&s, "late", "L"));
    // Two children are now called K5: the one from the loop with "5" and the appended one with
    // "second". The earlier one hides the later.
    EXPECT_EQ(constS["K5"].value, "5") << "the first of a name";
    EXPECT_EQ(constS["late"].value, "L");
    EXPECT_EQ(s["late"].value, "L");
    EXPECT_THROW(s.add("late", "x"), std::invalid_argument);

    // Dropping the front moves each remaining child one place forward, so a position remembered
    // from an earlier lookup no longer fits. K0 and late must now miss, and other must be found.
    s.children.pop_front(); // K0
    s.children.pop_back();  // late
    s.children.push_back(std::make_shared<cfg::Node>(&s, "other", "O"));
    EXPECT_EQ(constS.findSubnode("K0"), nullptr);
    EXPECT_EQ(constS.findSubnode("late"), nullptr);
    EXPECT_EQ(s.findSubnode("K0"), nullptr);
    EXPECT_EQ(s["other"].value, "O");
    s.add("K0", "again");
    EXPECT_EQ(s.children.back()->name, "K0") << "insertion order kept";

    s.children.clear();
    EXPECT_EQ(s.findSubnode("K1"), nullptr);
    s.add("K1", "new");
    EXPECT_EQ(constS["K1"].value, "new");
    EXPECT_EQ(childNames(s), std::vector<std::string> { "K1" });
}

TEST(CfgConfigdb, HoldsBothProfilesMerged)
{
    profiles.write("::feednode1:CODEC::factory\n::feednode1:FPS::25\n",
                   "::feednode1:CODEC::user\n::feednode2:CODEC::h264\n::feednode1/sub:K::v\n");
    cfg::Configdb& db = cfg::Configdb::config();
    EXPECT_EQ(&db, &cfg::Configdb::config());
    // Another test may already have caused the first load, so the files just written are only sure
    // to be seen after an explicit reload.
    db.reload();
    const cfg::Node& root = db.root;
    EXPECT_EQ(root.name, "root");
    EXPECT_EQ(childNames(root), (std::vector<std::string> { "feednode1", "feednode2" }));
    // Both files set CODEC and the user line wins; FPS stands only in the factory file and
    // survives the merge.
    EXPECT_EQ(root["feednode1/CODEC"].value, "user");
    EXPECT_EQ(root["feednode1/FPS"].value, "25");
    EXPECT_EQ(root["feednode2/CODEC"].value, "h264");
    // Values first, then the nodes of sub-keys.
    EXPECT_EQ(childNames(root["feednode1"]), (std::vector<std::string> { "CODEC", "FPS", "sub" }));
    EXPECT_EQ(root["feednode1/sub/K"].value, "v");
}

TEST(CfgConfigdb, ReloadSeesChangedFile)
{
    profiles.write("::morscreen:PIN::0000\n", "");
    cfg::Configdb& db = cfg::Configdb::config();
    db.reload();
    EXPECT_EQ(static_cast<const cfg::Node&>(db.root)["morscreen/PIN"].value, "0000");

    profiles.write("::morscreen:PIN::0000\n", "::morscreen:PIN::4711\n::cms:TYPE::none\n");
    db.reload();
    const cfg::Node& root = db.root;
    EXPECT_EQ(root["morscreen/PIN"].value, "4711");
    EXPECT_EQ(root["cms/TYPE"].value, "none");
    // morscreen appears in both files but gives one node; cms is the second.
    EXPECT_EQ(root.children.size(), 2u);

    profiles.write("", "");
    db.reload();
    // A reload replaces the tree and does not add to it: two header-only files leave nothing of
    // the earlier nodes.
    EXPECT_TRUE(db.root.children.empty());
}

TEST(CfgConfigdb, CollidingValueNameIsSkippedRestLoads)
{
    // Value "b/c" of key a and value "c" of key a/b name the same node.
    profiles.write("::a:b/c::first\n::a:z::3\n::a/b:c::second\n::a/b:d::4\n::later:k::5\n", "");
    cfg::Configdb& db = cfg::Configdb::config();
    ASSERT_NO_THROW(db.reload());
    const cfg::Node& root = db.root;
    // Values of a key are placed before the nodes of its sub-keys, so "first" takes a/b/c. The
    // later value c of a/b finds the place taken and is skipped, while its neighbour d and the key
    // after it still load.
    EXPECT_EQ(root["a/b/c"].value, "first");
    EXPECT_EQ(root["a/z"].value, "3");
    EXPECT_EQ(root["a/b/d"].value, "4");
    EXPECT_EQ(root["later/k"].value, "5");
}

} // namespace
