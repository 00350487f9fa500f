// The producer's command line from the request URL.
#include <gtest/gtest.h>

#include <QUrl>

#include "mediaproducer.h"

namespace {

// The last path segment becomes --type, and the query items follow in URL order with repeats kept,
// as the two widths show; auth-token is left out. The rules apply after percent-decoding: t%31
// arrives as t1, and %2Dy is refused just as -y is. Case matters for auth-token, since Auth-Token
// is passed on, but not for port, since Port is refused too.
TEST(ProducerArguments, FromRequestUrl)
{
    const QStringList refused;
    const struct {
        const char* url;
        QStringList expected; // empty: refused
    } cases[] = {
        {"ws://h:1/preview/t1?width=640&auth-token=abc.def.ghi&width=320",
         {"--type=t1", "--width=640", "--width=320"}},
        {"ws://h:1/preview/", {"--type="}},
        {"ws://h:1/preview/t1?Auth-Token=x", {"--type=t1", "--Auth-Token=x"}},
        {"ws://h:1/preview/t%31?a=%20b&c=", {"--type=t1", "--a= b", "--c="}},
        {"ws://h:1/preview/t1?fps=12.5&name=a-b_c", {"--type=t1", "--fps=12.5", "--name=a-b_c"}},
        {"ws://h:1/preview/t1/", refused},
        {"ws://h:1/live/t1", refused},
        {"ws://h:1/Preview/t1", refused},
        {"ws://h:1/preview/a%2Fb", refused},
        {"ws://h:1/", refused},
        // Option injection and reserved names.
        {"ws://h:1/preview/t1?x=-y", refused},
        {"ws://h:1/preview/t1?x=%2Dy", refused},
        {"ws://h:1/preview/t1?x=a%0Ab", refused},
        {"ws://h:1/preview/t1?x=a%7Fb", refused},
        {"ws://h:1/preview/t1?-x=1", refused},
        {"ws://h:1/preview/t1?a%3Db=1", refused},
        {"ws://h:1/preview/t1?a%20b=1", refused},
        {"ws://h:1/preview/t1?=5", refused},
        {"ws://h:1/preview/t1?port=1", refused},
        {"ws://h:1/preview/t1?Port=1", refused},
        {"ws://h:1/preview/t1?type=x", refused},
        {"ws://h:1/preview/t1?loglevel=debug", refused},
        {"ws://h:1/preview/t1?vstd=1", refused},
        {"ws://h:1/preview/-t1", refused},
        {"ws://h:1/preview/t%0A1", refused},
    };
    for (const auto& c : cases) {
        QStringList arguments;
        const bool ok = tidecast::MediaProducer::buildArguments(QUrl(QString::fromUtf8(c.url)), arguments);
        // EXPECT lets the remaining rows run after a failure, and the URL tells which row it was.
        EXPECT_EQ(ok, !c.expected.isEmpty()) << c.url;
        // What the list holds after a refusal is left open, so it is compared only on success.
        if (ok) {
            EXPECT_EQ(arguments, c.expected) << c.url;
        }
    }
}

} // namespace
