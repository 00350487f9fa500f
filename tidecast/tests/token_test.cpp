// The claim checks on decoded tokens, with the warning line of each refusal.
#include <gtest/gtest.h>

#include <QtGlobal>

#include <string>

#include "tokencheck.h"

namespace {

// Holds only the latest warning, as each new one overwrites it. Two warnings from one call would
// therefore show as the second alone.
std::string g_lastWarning;

// Qt takes a plain function pointer as its message handler, so the text has to leave through a
// global. While this is installed it stands in for Qt's default output: messages of other types
// are dropped, not printed.
void captureWarnings(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtWarningMsg)
        g_lastWarning = message.toStdString();
}

// Handed to validateToken as the current time, in seconds, so the edges don't depend on the clock:
// exp 1699999999 is one second too old, 1700000000 still passes, and nbf 1700000001 is one second
// too early.
const int64_t now = 1700000000;

// Each row is one call with the serial number SN1. The path carries a leading slash that aud
// lacks: preview/t1 matches /preview/t1, but not /preview/t1/.
TEST(ValidateToken, Claims)
{
    qInstallMessageHandler(captureWarnings);
    // Two claims without the braces, so that a row can append its own nbf and exp before closing
    // the object. Closed at once, it gives a token without exp, which reads as 0 and counts as
    // expired.
    const QString good = R"("iss":"SN1","aud":"preview/t1")";
    // A missing claim and a null one are refused differently: without iss the serial number
    // compares as empty text, while a null iss gives "Empty field: iss".
    const struct {
        QString claims;
        QString path;
        int result;
        // The whole text is compared, so an empty string demands that an accepted token logs no
        // warning.
        std::string warning;
    } cases[] = {
        {"{" + good + R"(,"nbf":1699999999,"exp":1700000001})", "/preview/t1", 0, ""},
        // Boundaries are inclusive.
        {"{" + good + R"(,"nbf":1700000000,"exp":1700000000})", "/preview/t1", 0, ""},
        {"{" + good + R"(,"exp":1700000000})", "/preview/t1", 0, ""},
        {"{" + good + R"(,"exp":1699999999})", "/preview/t1", -1, "Token expired. exp=1699999999 now=1700000000"},
        {"{" + good + R"(,"nbf":1700000001,"exp":1800000000})", "/preview/t1", -1,
         "Token not valid yet. nbf=1700000001 now=1700000000"},
        {"{" + good + "}", "/preview/t1", -1, "Token expired. exp=0 now=1700000000"},
        // Past 2038, read as 64-bit seconds.
        {"{" + good + R"(,"exp":4102444800})", "/preview/t1", 0, ""},
        {"{" + good + R"(,"exp":9223372036854775807})", "/preview/t1", 0, ""},
        {"{" + good + R"(,"nbf":4102444800,"exp":4102444801})", "/preview/t1", -1,
         "Token not valid yet. nbf=4102444800 now=1700000000"},
        // A number beyond 64 bits is no integer: read as 0.
        {"{" + good + R"(,"exp":18446744073709551616})", "/preview/t1", -1, "Token expired. exp=0 now=1700000000"},
        // Present but not a number: refused whatever the value would read as.
        {"{" + good + R"(,"exp":"1800000000"})", "/preview/t1", -1, "Field is not a number: exp"},
        {"{" + good + R"(,"exp":true})", "/preview/t1", -1, "Field is not a number: exp"},
        {"{" + good + R"(,"exp":{"at":1800000000}})", "/preview/t1", -1, "Field is not a number: exp"},
        {"{" + good + R"(,"exp":[1800000000]})", "/preview/t1", -1, "Field is not a number: exp"},
        {"{" + good + R"(,"nbf":"1800000000","exp":1800000000})", "/preview/t1", -1, "Field is not a number: nbf"},
        {"{" + good + R"(,"nbf":true,"exp":1800000000})", "/preview/t1", -1, "Field is not a number: nbf"},
        {"{" + good + R"(,"nbf":{},"exp":1800000000})", "/preview/t1", -1, "Field is not a number: nbf"},
        {"{" + good + R"(,"nbf":"","exp":1800000000})", "/preview/t1", -1, "Field is not a number: nbf"},
        // A "." in the texts of the claims is only text.
        {R"({"iss":"SN1","aud":"preview/t.1","sub":"first.last@example.com","exp":1800000000})", "/preview/t.1",
         0, ""},
        {R"({"iss":"SN1","aud":"preview/t1","host":"10.0.0.1","exp":1800000000.5,"nbf":1.5})", "/preview/t1",
         -1, "Token expired. exp=0 now=1700000000"},
        {R"({"iss":"SN2","aud":"preview/t1","exp":1800000000})", "/preview/t1", -1,
         "Wrong token serial number: SN2"},
        {R"({"iss":"sn1","aud":"preview/t1","exp":1800000000})", "/preview/t1", -1,
         "Wrong token serial number: sn1"},
        {R"({"aud":"preview/t1","exp":1800000000})", "/preview/t1", -1, "Wrong token serial number: "},
        {R"({"iss":null,"aud":"preview/t1","exp":1800000000})", "/preview/t1", -1, "Empty field: iss"},
        {R"({"iss":"SN1","aud":null,"exp":1800000000})", "/preview/t1", -1, "Empty field: aud"},
        {R"({"iss":"SN1","aud":"preview/t1","exp":null})", "/preview/t1", -1, "Empty field: exp"},
        {"{" + good + R"(,"exp":1800000000})", "/preview/t1/", -1,
         "Wrong URI path component. From token: preview/t1 From path: /preview/t1/"},
        {"{" + good + R"(,"exp":1800000000})", "/preview/t2", -1,
         "Wrong URI path component. From token: preview/t1 From path: /preview/t2"},
        {R"({"iss":"SN1","exp":1800000000})", "/preview/t1", -1,
         "Wrong URI path component. From token:  From path: /preview/t1"},
        {"[1]", "/preview/t1", -1, "Empty JSON object. Source: [1]"},
        {"{}", "/preview/t1", -1, "Empty JSON object. Source: {}"},
        {"{broken", "/preview/t1", -1, "Empty JSON document. Source: {broken"},
    };
    for (const auto& c : cases) {
        // An accepted token leaves the global untouched; without this it would still hold the
        // refusal of an earlier row.
        g_lastWarning.clear();
        EXPECT_EQ(tidecast::validateToken(c.claims.toUtf8(), c.path, "SN1", now), c.result)
            << c.claims.toStdString();
        EXPECT_EQ(g_lastWarning, c.warning) << c.claims.toStdString();
    }
    // The handler is process-wide, and a null pointer brings back Qt's default one. The checks
    // above are EXPECT, not ASSERT, so a failing row can't return before this line.
    qInstallMessageHandler(nullptr);
}

// No bytes at all has its own warning, distinct from "{}", which is reported as an empty object,
// and from text that doesn't parse.
TEST(ValidateToken, EmptyClaims)
{
    qInstallMessageHandler(captureWarnings);
    g_lastWarning.clear();
    EXPECT_EQ(tidecast::validateToken(QByteArray(), "/preview/t1", "SN1", now), -1);
    EXPECT_EQ(g_lastWarning, "Empty token");
    qInstallMessageHandler(nullptr);
}

} // namespace
