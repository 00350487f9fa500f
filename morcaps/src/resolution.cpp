#include <morcaps/platform.h>

#include <boost/lexical_cast.hpp>

#include <ios>
#include <istream>
#include <ostream>

namespace morcaps {

std::ostream &operator<<(std::ostream &os, const Resolution &r)
{
    return os << r.width << 'x' << r.height;
}

std::istream &operator>>(std::istream &is, Resolution &r)
{
    char delimiter = 0;
    is >> r.width;
    if (!(is >> delimiter) || delimiter != 'x')
        throw std::ios_base::failure("Invalid delimiter for Resolution. Should be 'x'",
                                     std::make_error_code(std::io_errc::stream));
    is >> r.height;
    return is;
}

Resolution readResolution(const CapabilityValue &value)
{
    if (const Resolution *r = boost::get<Resolution>(&value))
        return *r;
    // Through the text form: no blanks skipped, the whole text must be consumed,
    // and a bad delimiter also ends as bad_lexical_cast.
    return boost::lexical_cast<Resolution>(value);
}

boost::format any_args_format(const std::string &tmpl)
{
    boost::format f(tmpl);
    f.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
    return f;
}

} // namespace morcaps
