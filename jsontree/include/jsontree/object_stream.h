#pragma once

#include <jsontree/object.h>

#include <exception>
#include <iosfwd>
#include <memory>
#include <stack>
#include <string>

struct yajl_handle_t;

namespace jsontree {

// Reads JSON documents one after another from a stream. A read stops right
// after the bracket that closes the outermost container, so the next read
// on the same stream starts with the next document.
class object_stream {
public:
    // Containers nested deeper than this are a parse error.
    static constexpr std::size_t max_depth = 512;

    object_stream();
    ~object_stream();
    object_stream(object_stream const&) = delete;
    object_stream& operator=(object_stream const&) = delete;

    // The next document, or an empty pointer when the input ends before a
    // document is complete. Throws std::runtime_error "parsing error" (after
    // writing the parser's status to std::cerr) on bad JSON, and
    // boost::bad_lexical_cast for a number that does not fit.
    std::unique_ptr<object> read_object(std::istream& is);

    // Parser events.
    void on_null();
    void on_map_key(std::string const& key);
    void on_string(std::string const& s);
    void on_long_long_value(long long v);
    void on_double_value(double v);
    void on_start_map();
    void on_start_array();
    void on_end_map();
    void on_end_array();

private:
    struct callbacks;

    void reset();
    void store(object&& v);
    void open(object&& container);
    void close();

    yajl_handle_t* handle_ = nullptr;
    int started_ = 0;
    std::stack<std::unique_ptr<object>> containers_;
    std::stack<std::string> keys_;
    std::unique_ptr<object> current_;
    std::string key_;
    bool done_ = false;
    // An exception from an event, held while the parser unwinds its C frames.
    std::exception_ptr pending_;
};

}  // namespace jsontree
