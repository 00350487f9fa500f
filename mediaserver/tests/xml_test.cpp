// The XML reader: nodes, prefixes, empty elements, tree checks and inner
// texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UPnPXml.h"

namespace {

// Keeps the text alive as long as the nodes, whose names and prefixes point into it. The
// destructor frees the list before the string member goes away.
struct Parsed {
    std::string text;
    XmlNode* first = nullptr;
    explicit Parsed(std::string t) : text(std::move(t)) { first = XmlParse(&text[0], 0, int(text.size())); }
    ~Parsed() { XmlFreeNodeList(first); }
    // One entry per node: "+" for a start tag or "-" for an end tag, "e" for an empty element,
    // then prefix and name, as in "+ s:Body".
    std::vector<std::string> describe() const
    {
        std::vector<std::string> out;
        for (XmlNode* n = first; n; n = n->next)
            out.push_back(std::string(n->startTag ? "+" : "-") + (n->emptyTag ? "e " : " ") +
                          (n->prefix ? std::string(n->prefix, size_t(n->prefixLength)) + ":" : "") +
                          std::string(n->name, size_t(n->nameLength)));
        return out;
    }
    // First match in document order, compared without the prefix. Pass start 0 to get the end tag.
    XmlNode* find(const char* name, int start = 1) const
    {
        for (XmlNode* n = first; n; n = n->next)
            if (n->startTag == start && std::string(n->name, size_t(n->nameLength)) == name)
                return n;
        return nullptr;
    }
};

// "(none)" tells a missing inner text (null pointer) from an empty one, which gives "".
std::string inner(const XmlNode* node)
{
    char* text = nullptr;
    int length = XmlReadInnerText(node, &text);
    return text ? std::string(text, size_t(length)) : "(none)";
}

TEST(XmlParseTest, NodesInDocumentOrder)
{
    using V = std::vector<std::string>;
    // An empty element yields two nodes, a start marked empty and an end, while the XML
    // declaration yields none.
    Parsed p("<?xml version=\"1.0\"?><a><b/></a>");
    EXPECT_EQ(p.describe(), (V{"+ a", "+e b", "- b", "- a"}));
    ASSERT_EQ(XmlProcessNodeList(p.first), 0);
    EXPECT_EQ(p.find("b")->parent, p.find("a"));
    EXPECT_EQ(p.find("a")->closingTag, p.find("a", 0));

    Parsed q("lead <s:Envelope xmlns:s=\"x\">\r\n<s:Body><u:Browse\txmlns:u=\"y\"><ObjectID>0</ObjectID>"
             "<Filter/><!-- note --></u:Browse></s:Body></s:Envelope>");
    EXPECT_EQ(q.describe(), (V{"+ s:Envelope", "+ s:Body", "+ u:Browse", "+ ObjectID", "- ObjectID",
                               "+e Filter", "- Filter", "- u:Browse", "- s:Body", "- s:Envelope"}));
    ASSERT_EQ(XmlProcessNodeList(q.first), 0);
    EXPECT_EQ(q.find("ObjectID")->peer, q.find("Filter"));
    EXPECT_EQ(inner(q.find("ObjectID")), "0");
    EXPECT_EQ(inner(q.find("Filter")), "");
}

TEST(XmlParseTest, TreeChecks)
{
    // Expected results: -1 for an end tag with nothing open, -2 for one that matches no open name,
    // -3 for an element left unclosed. Prefixes are not compared, so s:Body closes with t:Body.
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {"<a></b>", -2},        {"<a><b></a>", -3},     {"</a>", -1},          {"<a>", -3},
        {"<a></a></a>", -1},    {"<s:Body></t:Body>", 0}, {"<a/><b></b>", 0}, {"<a><b></b></c>", -2},
    };
    for (const Case& c : cases) {
        Parsed p(c.text);
        EXPECT_EQ(XmlProcessNodeList(p.first), c.result) << c.text;
    }
}

TEST(XmlParseTest, InnerTextSpansNestedElements)
{
    // With equal names nested, the outer element must pair with the last end tag, not the first.
    Parsed p("<a><a>x</a>y</a>");
    ASSERT_EQ(XmlProcessNodeList(p.first), 0);
    EXPECT_EQ(inner(p.first), "<a>x</a>y");
    EXPECT_EQ(inner(p.first->next), "x");
    Parsed open("<a>text");
    EXPECT_EQ(inner(open.first), "(none)") << "no end tag, no text";
}

TEST(XmlParseTest, RangeLimitsTheText)
{
    std::string text = "xx<a>1</a><b>2</b>";
    // Offset 2 skips "xx" and the 8 characters after it are exactly "<a>1</a>", so the b element
    // yields no nodes.
    XmlNode* first = XmlParse(&text[0], 2, 8);
    ASSERT_NE(first, nullptr);
    int count = 0;
    for (XmlNode* n = first; n; n = n->next)
        count++;
    EXPECT_EQ(count, 2);
    XmlFreeNodeList(first);
    EXPECT_EQ(XmlParse(&text[0], 0, 0), nullptr);
}

} // namespace
