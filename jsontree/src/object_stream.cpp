/*
 * Builds object trees from JSON text on a stream, one document per call. read_object feeds yajl
 * byte by byte; yajl calls the static callbacks, which pass each event through guard to an on_
 * method, and from there values go to store and brackets to open and close. The container being
 * filled is current_; its ancestors wait on containers_, with the key each was at on keys_. When
 * the outermost one closes, done_ ends the loop and current_ becomes the result.
 */
#include <jsontree/object_stream.h>

#include <boost/lexical_cast.hpp>

#include <yajl/yajl_parse.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace jsontree {

// yajl is C: no exception may unwind through it. Each callback catches what
// its event throws, keeps it and cancels the parse; read_object rethrows it.
struct object_stream::callbacks {
    template <typename Fn>
    static int guard(void* ctx, Fn&& fn)
    {
        auto* self = static_cast<object_stream*>(ctx);
        try {
            fn(*self);
            return 1;
        } catch (...) {
            self->pending_ = std::current_exception();
            return 0;
        }
    }

    static std::string make_string(unsigned char const* s, size_t len)
    {
        return std::string(reinterpret_cast<char const*>(s), len);
    }

    static int handle_null(void* ctx)
    {
        return guard(ctx, [](object_stream& r) { r.on_null(); });
    }

    // Booleans are stored as the integers 1 and 0, so {"t":true} is later written as {"t":1}.
    static int handle_boolean(void* ctx, int b)
    {
        return guard(ctx, [b](object_stream& r) { r.on_long_long_value(b ? 1 : 0); });
    }

    // A point or an exponent makes a double: 5.0 and 1e3 are doubles, 5 and -12 long long. For a
    // value outside the type, such as 99999999999999999999, lexical_cast throws and the exception
    // reaches read_object's caller.
    static int handle_number(void* ctx, char const* s, size_t len)
    {
        return guard(ctx, [s, len](object_stream& r) {
            std::string text(s, len);
            if (text.find_first_of(".eE") != std::string::npos)
                r.on_double_value(boost::lexical_cast<double>(text));
            else
                r.on_long_long_value(boost::lexical_cast<long long>(text));
        });
    }

    static int handle_string(void* ctx, unsigned char const* s, size_t len)
    {
        return guard(ctx, [s, len](object_stream& r) { r.on_string(make_string(s, len)); });
    }

    static int handle_start_map(void* ctx)
    {
        return guard(ctx, [](object_stream& r) { r.on_start_map(); });
    }

    static int handle_map_key(void* ctx, unsigned char const* s, size_t len)
    {
        return guard(ctx, [s, len](object_stream& r) { r.on_map_key(make_string(s, len)); });
    }

    static int handle_end_map(void* ctx)
    {
        return guard(ctx, [](object_stream& r) { r.on_end_map(); });
    }

    static int handle_start_array(void* ctx)
    {
        return guard(ctx, [](object_stream& r) { r.on_start_array(); });
    }

    static int handle_end_array(void* ctx)
    {
        return guard(ctx, [](object_stream& r) { r.on_end_array(); });
    }

    static const yajl_callbacks table;
};

// The struct is filled by position, so the entries must stay in the order yajl declares them.
const yajl_callbacks object_stream::callbacks::table = {
    handle_null,
    handle_boolean,
    nullptr,  // with a number callback yajl never calls the integer
    nullptr,  // and double ones
    handle_number,
    handle_string,
    handle_start_map,
    handle_map_key,
    handle_end_map,
    handle_start_array,
    handle_end_array,
};

object_stream::object_stream() = default;

object_stream::~object_stream()
{
    reset();
}

// Back to the empty state, so a read that stopped part-way (cut-off input,
// an error) leaves nothing that the next document could be attached to.
void object_stream::reset()
{
    if (handle_) {
        yajl_free(handle_);
        handle_ = nullptr;
    }
    started_ = 0;
    done_ = false;
    while (!containers_.empty())
        containers_.pop();
    while (!keys_.empty())
        keys_.pop();
    current_.reset();
    key_.clear();
    pending_ = nullptr;
}

std::unique_ptr<object> object_stream::read_object(std::istream& is)
{
    reset();
    handle_ = yajl_alloc(&callbacks::table, nullptr, this);
    if (!handle_)
        throw std::bad_alloc();
    yajl_config(handle_, yajl_allow_comments, 1);

    try {
        // Otherwise >> would drop blanks and newlines, also those inside strings. The flag stays
        // off on the caller's stream.
        is.unsetf(std::ios_base::skipws);
        while (!done_) {
            char c = 0;
            is >> c;
            if (!is || c == '\0')
                break;
            // Text before the first bracket is skipped, so a bare 42 gives no document. Once a
            // container opens, started_ is nonzero and every byte goes to yajl.
            if (started_ == 0 && c != '{' && c != '[')
                continue;
            // One byte at a time, so nothing after the closing bracket is consumed and the next
            // call can start right there.
            yajl_status st = yajl_parse(handle_, reinterpret_cast<unsigned char const*>(&c), 1);
            // Must come before the status check: a cancelled parse is not ok either, and the kept
            // exception would be replaced by "parsing error".
            if (pending_)
                std::rethrow_exception(pending_);
            if (st != yajl_status_ok) {
                std::cerr << yajl_status_to_string(st) << '\n';
                throw std::runtime_error("parsing error");
            }
        }
    } catch (...) {
        reset();
        throw;
    }

    std::unique_ptr<object> result;
    if (done_)
        result = std::move(current_);
    reset();
    return result;
}

void object_stream::store(object&& v)
{
    if (!current_)
        return;
    if (current_->valueType() == object::Map)
        current_->members[key_] = std::move(v);
    else if (current_->valueType() == object::Array)
        current_->elements.push_back(std::move(v));
}

void object_stream::open(object&& container)
{
    // The open containers are the waiting ones plus current_. With a max_depth of 512 the 513th
    // opening bracket throws, before the stacks are touched.
    std::size_t depth = containers_.size() + (current_ ? 1 : 0);
    if (depth >= max_depth) {
        std::cerr << "nesting deeper than " << max_depth << " levels\n";
        throw std::runtime_error("parsing error");
    }
    std::unique_ptr<object> next(new object(std::move(container)));
    if (current_) {
        // Both stacks grow and shrink together, also for arrays, where the saved key has no use.
        keys_.push(key_);
        containers_.push(std::move(current_));
    }
    current_ = std::move(next);
}

void object_stream::close()
{
    // No ancestor is waiting, so this was the outermost container; it stays in current_ for
    // read_object.
    if (containers_.empty()) {
        done_ = true;
        return;
    }
    std::unique_ptr<object> child = std::move(current_);
    current_ = std::move(containers_.top());
    containers_.pop();
    // Keys inside the child have overwritten key_, so the parent's must be back before store files
    // the child under it.
    key_ = std::move(keys_.top());
    keys_.pop();
    store(std::move(*child));
}

void object_stream::on_null()
{
    // A null member or element is left out.
}

void object_stream::on_map_key(std::string const& key)
{
    key_ = key;
    started_ = 1;
}

void object_stream::on_string(std::string const& s)
{
    store(object(s));
}

void object_stream::on_long_long_value(long long v)
{
    store(object(v));
}

void object_stream::on_double_value(double v)
{
    store(object(v));
}

void object_stream::on_start_map()
{
    open(object());
    started_ = 2;
}

void object_stream::on_start_array()
{
    open(object(object::array_type()));
    started_ = 3;
}

void object_stream::on_end_map()
{
    close();
    started_ = 1;
}

void object_stream::on_end_array()
{
    close();
}

}  // namespace jsontree
