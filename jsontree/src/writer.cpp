/*
 * Writes an object tree to a stream as compact JSON, without blanks between tokens. operator<<
 * hands over to toStream, which recurses through maps and arrays, sends keys through writeString
 * and lets a boost visitor pick the form of a scalar. Writing a number or bool leaves fixed and
 * boolalpha set on the caller's stream.
 */
#include <jsontree/object.h>

#include <ostream>
#include <string>

namespace jsontree {
namespace {

void writeString(std::ostream& os, std::string const& s)
{
    static const char hex[] = "0123456789abcdef";
    os.put('"');
    for (char ch : s) {
        // Where char is signed, the bytes of UTF-8 text would be negative and pass for control
        // characters in the test against 0x20.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': os << "\\\""; break;
        case '\\': os << "\\\\"; break;
        case '\b': os << "\\b"; break;
        case '\f': os << "\\f"; break;
        case '\n': os << "\\n"; break;
        case '\r': os << "\\r"; break;
        case '\t': os << "\\t"; break;
        default:
            if (c < 0x20) {
                char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                os.write(esc, sizeof esc);
            } else {
                os.put(ch);
            }
        }
    }
    os.put('"');
}

class scalar_writer : public boost::static_visitor<void> {
public:
    explicit scalar_writer(std::ostream& os) : os_(os) {}

    void operator()(std::string const& s) const { writeString(os_, s); }
    // Integers go through to_string so a caller's hex or showpos flag
    // cannot turn them into something that is not JSON.
    void operator()(long long v) const { numberFlags(); os_ << std::to_string(v); }
    // Needed because value can hold an int, which would otherwise convert equally well to long
    // long, bool or double and not compile.
    void operator()(int v) const { numberFlags(); os_ << std::to_string(v); }
    void operator()(bool v) const { numberFlags(); os_ << v; }
    void operator()(double v) const { numberFlags(); os_ << v; }

private:
    void numberFlags() const
    {
        // scientific has to go: together with fixed it would select hexadecimal floating point.
        os_.unsetf(std::ios_base::scientific | std::ios_base::fixed);
        os_.setf(std::ios_base::boolalpha | std::ios_base::fixed);
    }

    std::ostream& os_;
};

}  // namespace

std::ostream& object::toStream(std::ostream& os) const
{
    switch (kind_) {
    case Null:
        os << "null";
        break;
    case Value:
        boost::apply_visitor(scalar_writer(os), value);
        break;
    case Map: {
        os.put('{');
        bool first = true;
        for (auto const& kv : members) {
            if (!first)
                os.put(',');
            first = false;
            writeString(os, kv.first);
            os.put(':');
            kv.second.toStream(os);
        }
        os.put('}');
        break;
    }
    case Array: {
        os.put('[');
        bool first = true;
        for (auto const& e : elements) {
            if (!first)
                os.put(',');
            first = false;
            e.toStream(os);
        }
        os.put(']');
        break;
    }
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, object const& obj)
{
    return obj.toStream(os);
}

}  // namespace jsontree
