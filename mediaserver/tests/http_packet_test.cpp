// HTTP messages: heads parsed in place, refused heads, and the writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "UPnPHttp.h"

namespace {

// Checks HTTP heads in both directions: HTTPPacketParse splits a writable buffer in place, and
// HTTPPacketToString writes out packets that were built by calls or parsed before. Parsed texts
// are pointers with lengths into the buffer, so the buffer must outlive their use; text() and
// headers() copy them into strings to compare, with "(null)" for a null pointer. Packets end with
// HTTPPacketDestroy, and written texts with free.
std::string text(const char* p, int n)
{
    return p ? std::string(p, size_t(n)) : "(null)";
}

// Follows the linked list from first, so the result shows the order of the lines too. The brackets
// make empty and blank values visible, as in "[EXT=][X-Blank=   ]".
std::string headers(const HTTPPacket* p)
{
    std::string out;
    for (const HTTPHeaderLine* h = p->first; h; h = h->next)
        out += "[" + text(h->name, h->nameLength) + "=" + text(h->value, h->valueLength) + "]";
    return out;
}

TEST(HTTPPacketParseTest, GoodHeads)
{
    // A status of -1 marks a request. For a response, first holds the reason, which stops at the
    // first blank: "Not Found" gives "Not". Blanks around a header value are dropped, but a value
    // of nothing except blanks is kept. A last line without a line end is left out, and parsing
    // stops at the blank line.
    struct Case {
        std::string head;
        int status;
        std::string first; // method or reason
        std::string path;
        std::string version;
        std::string headers;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", -1, "GET", "/", "1.1", "[Host=10.0.0.1:80]"},
        {"POST /ContentDirectory/control HTTP/1.0\r\nSOAPACTION:  \"urn:x#Browse\" \t\r\n"
         "CONTENT-LENGTH:10\r\n\r\nbody",
         -1, "POST", "/ContentDirectory/control", "1.0",
         "[SOAPACTION=\"urn:x#Browse\"][CONTENT-LENGTH=10]"},
        {"M-SEARCH * HTTP/1.1\r\nMX: 3\r\nST:ssdp:all\r\n", -1, "M-SEARCH", "*", "1.1",
         "[MX=3][ST=ssdp:all]"},
        {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n", 404, "Not", "", "1.1", "[Server=x]"},
        {"HTTP/1.0 200 OK\r\nEXT:\r\nX-Blank:   \r\n\r\n", 200, "OK", "", "1.0", "[EXT=][X-Blank=   ]"},
        {"NOTIFY  /cb  HTTP/1.1\r\nA: b:c\r\n\r\n", -1, "NOTIFY", "/cb", "1.1", "[A=b:c]"},
        {"GET /only\r\n\r\n", -1, "GET", "/only", "", ""},
        {"GET / HTTP/1.1\r\nHost: x\r\nTrailing: no line end", -1, "GET", "/", "1.1", "[Host=x]"},
        {"GET / HTTP/1.1\r\nA: 1\r\n\r\nNot: a header\r\n\r\n", -1, "GET", "/", "1.1", "[A=1]"},
    };
    for (Case& c : cases) {
        // The parser writes terminators into the text it is given, so it works on a copy and
        // c.head stays whole for the failure messages.
        std::string buffer = c.head;
        HTTPPacket* p = HTTPPacketParse(&buffer[0], 0, int(buffer.size()));
        ASSERT_NE(p, nullptr) << c.head;
        EXPECT_EQ(p->statusCode, c.status) << c.head;
        if (c.status < 0) {
            EXPECT_EQ(text(p->method, p->methodLength), c.first);
            EXPECT_EQ(text(p->path, p->pathLength), c.path);
            EXPECT_EQ(p->method[p->methodLength], '\0') << "method ends in place";
            EXPECT_EQ(p->path[p->pathLength], '\0') << "path ends in place";
            EXPECT_GE(p->path, &buffer[0]);
            EXPECT_LT(p->path, &buffer[0] + buffer.size()) << "texts point into the buffer";
        } else {
            EXPECT_EQ(text(p->reason, p->reasonLength), c.first);
        }
        EXPECT_EQ(text(p->version, p->versionLength), c.version) << c.head;
        EXPECT_EQ(headers(p), c.headers) << c.head;
        for (const HTTPHeaderLine* h = p->first; h; h = h->next) {
            // Names and values can be used as C strings as well as by length.
            EXPECT_EQ(h->name[h->nameLength], '\0');
            EXPECT_EQ(h->value[h->valueLength], '\0');
        }
        HTTPPacketDestroy(p);
    }
}

TEST(HTTPPacketParseTest, BadHeads)
{
    // A header line without a colon refuses the whole head, and so does a first line without a
    // line end, whereas an unfinished header line after a good first line is merely left out. A
    // refused head gives null, so there is no packet to destroy.
    const char* cases[] = {
        "",
        "GET\r\n\r\n",                          // one word
        "HTTP/1.1 200\r\n\r\n",                 // response without a reason
        "HTTP/1.1 OK fine\r\n\r\n",             // no status number
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/1.1",                       // no line end at all
    };
    for (const char* c : cases) {
        std::string buffer = c;
        EXPECT_EQ(HTTPPacketParse(&buffer[0], 0, int(buffer.size())), nullptr) << c;
    }
}

TEST(HTTPPacketParseTest, OffsetAndRangeAreHonoured)
{
    // The third argument is a length counted from the offset, not an end position. Of 35 bytes the
    // range takes 25 from offset 4, so it stops at 29, just after "B:".
    std::string buffer = "junkGET /x HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n";
    // The range ends inside the B line: that line has no CR LF and is left out.
    HTTPPacket* p = HTTPPacketParse(&buffer[0], 4, int(buffer.size()) - 4 - 6);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(text(p->path, p->pathLength), "/x");
    EXPECT_EQ(headers(p), "[A=1]");
    // Bytes before the offset are left untouched.
    EXPECT_EQ(buffer.substr(0, 4), "junk");
    HTTPPacketDestroy(p);
}

TEST(HTTPPacketWriteTest, RequestAndResponse)
{
    HTTPPacket* req = HTTPPacketCreate();
    // A new packet counts as a request until HTTPPacketSetStatus gives it a status. As no version
    // is set, the writer uses HTTP/1.0.
    ASSERT_EQ(req->statusCode, -1);
    ASSERT_EQ(HTTPPacketSetDirective(req, "SUBSCRIBE", 9, "/event", 6), 0);
    ASSERT_EQ(HTTPPacketAddHeader(req, "HOST", 4, "10.0.0.5:80", 11), 0);
    ASSERT_EQ(HTTPPacketAddHeader(req, "NT", 2, "upnp:event", 10), 0);
    char* out = nullptr;
    // The result is the length without the terminator, and the caller frees the text.
    int n = HTTPPacketToString(req, &out);
    EXPECT_EQ(std::string(out, size_t(n)),
              "SUBSCRIBE /event HTTP/1.0\r\nHOST: 10.0.0.5:80\r\nNT: upnp:event\r\n\r\n");
    EXPECT_EQ(out[n], '\0');
    free(out);
    // Names match in any case, but just as a whole: "hos" does not find HOST.
    EXPECT_NE(HTTPPacketFindHeader(req, "host"), nullptr);
    EXPECT_EQ(HTTPPacketFindHeader(req, "hos"), nullptr);
    HTTPPacketDestroy(req);

    HTTPPacket* res = HTTPPacketCreate();
    ASSERT_EQ(HTTPPacketSetStatus(res, 412, "Precondition Failed", 19), 0);
    char body[] = "xyz";
    // The body is a local array attached by pointer and still attached when the packet is
    // destroyed, so it remains the caller's. The writer appends it after the blank line and adds
    // no length header.
    res->body = body;
    res->bodyLength = 3;
    n = HTTPPacketToString(res, &out);
    EXPECT_EQ(std::string(out, size_t(n)), "HTTP/1.0 412 Precondition Failed\r\n\r\nxyz");
    free(out);
    HTTPPacketDestroy(res);
}

TEST(HTTPPacketWriteTest, ParsedPacketWritesBackItsHead)
{
    std::string buffer = "NOTIFY /cb HTTP/1.1\r\nSID: uuid:1\r\nSEQ: 0\r\n\r\n";
    std::string original = buffer;
    HTTPPacket* p = HTTPPacketParse(&buffer[0], 0, int(buffer.size()));
    ASSERT_NE(p, nullptr);
    // A packet that points into a buffer can still take copies of new texts.
    ASSERT_EQ(HTTPPacketAddHeader(p, "X", 1, "y", 1), 0);
    char* out = nullptr;
    // The version read from the head, 1.1, is written back in place of the default 1.0, and the
    // added header follows the parsed ones.
    int n = HTTPPacketToString(p, &out);
    EXPECT_EQ(std::string(out, size_t(n)), "NOTIFY /cb HTTP/1.1\r\nSID: uuid:1\r\nSEQ: 0\r\nX: y\r\n\r\n");
    free(out);
    HTTPPacketDestroy(p);
}

} // namespace
