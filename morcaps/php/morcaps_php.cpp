// PHP extension morcaps: the platform capability model for the web pages.
// No C++ exception may leave a handler: each one becomes a PHP exception here.

#include <morcaps/platform.h>

#include <boost/lexical_cast.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// After the C++ headers: php.h redefines snprintf and friends.
#include <php.h>
#include <zend_exceptions.h>

namespace {

using Model = morcaps::Capabilities;

// The zend_object must stay the last member, because the engine stores the property slots directly
// behind it.
struct resolution_object {
    morcaps::Resolution value;
    zend_object std;
};

// Owns the model through a raw pointer, released in capabilities_free. It is null when building
// the model failed.
struct capabilities_object {
    Model *model;
    zend_object std;
};

// Filled once by the module's MINIT function; the handlers below rely on them being set before a
// script runs.
zend_class_entry *resolution_ce;
zend_class_entry *capabilities_ce;
zend_class_entry *exception_ce;
zend_class_entry *notfound_ce;
zend_class_entry *invaliddata_ce;
zend_class_entry *notsupported_ce;

zend_object_handlers resolution_handlers;
zend_object_handlers capabilities_handlers;

// Slots of the read-only exception properties, written only from here.
uint32_t name_offset;
// This slot exists only in NotSupported objects, whereas name_offset holds for the exception base
// and its subclasses.
uint32_t allowed_value_offset;

// The engine passes a pointer to the embedded std member; stepping back by its offset gives the
// enclosing object.
resolution_object *resolution_from(zend_object *obj)
{
    return reinterpret_cast<resolution_object *>(reinterpret_cast<char *>(obj) - offsetof(resolution_object, std));
}

capabilities_object *capabilities_from(zend_object *obj)
{
    return reinterpret_cast<capabilities_object *>(reinterpret_cast<char *>(obj) - offsetof(capabilities_object, std));
}

// Keeps the low 32 bits instead of rejecting large numbers: 4294967297 becomes 1 and 4294967295
// becomes -1.
int32_t low32(zend_long value)
{
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void throw_base(const char *message)
{
    zend_throw_exception(zend_ce_exception, message, 0);
}

// ---- morcaps\Resolution ----

zend_object *resolution_create(zend_class_entry *ce)
{
    // The allocation also covers the property slots of ce, which may be a PHP subclass with
    // properties of its own.
    auto *obj = static_cast<resolution_object *>(zend_object_alloc(sizeof(resolution_object), ce));
    obj->value = morcaps::Resolution{};
    zend_object_std_init(&obj->std, ce);
    object_properties_init(&obj->std, ce);
    obj->std.handlers = &resolution_handlers;
    return &obj->std;
}

zend_object *resolution_clone(zend_object *old)
{
    zend_object *copy = resolution_create(old->ce);
    // This copies only ordinary PHP properties. Width and height live outside the property table,
    // so the next line has to carry them over.
    zend_objects_clone_members(copy, old);
    resolution_from(copy)->value = resolution_from(old)->value;
    return copy;
}

// Returns a pointer to the live field, or null for other names, which sends the calling handler on
// to the engine's standard behaviour.
int32_t *resolution_field(zend_object *obj, zend_string *member)
{
    morcaps::Resolution &r = resolution_from(obj)->value;
    if (zend_string_equals_literal(member, "width"))
        return &r.width;
    if (zend_string_equals_literal(member, "height"))
        return &r.height;
    return nullptr;
}

zval *resolution_read_property(zend_object *obj, zend_string *member, int type, void **cache_slot, zval *rv)
{
    if (int32_t *field = resolution_field(obj, member)) {
        // The caller gets a copy in rv, so changing the result does not touch the object; changes
        // go through resolution_write_property.
        ZVAL_LONG(rv, *field);
        return rv;
    }
    return zend_std_read_property(obj, member, type, cache_slot, rv);
}

zval *resolution_write_property(zend_object *obj, zend_string *member, zval *value, void **cache_slot)
{
    if (int32_t *field = resolution_field(obj, member)) {
        *field = low32(zval_get_long(value));
        // The result of the assignment is the value as passed, not as stored: after assigning the
        // string "12" the field holds 12, but the expression still yields "12".
        return value;
    }
    return zend_std_write_property(obj, member, value, cache_slot);
}

int resolution_has_property(zend_object *obj, zend_string *member, int has_set_exists, void **cache_slot)
{
    // empty() asks for a non-zero value, so a width of 0 is set for isset() and yet empty.
    if (int32_t *field = resolution_field(obj, member))
        return has_set_exists == ZEND_PROPERTY_NOT_EMPTY ? *field != 0 : 1;
    return zend_std_has_property(obj, member, has_set_exists, cache_slot);
}

zval *resolution_get_property_ptr_ptr(zend_object *obj, zend_string *member, int type, void **cache_slot)
{
    // No storage to point at: the engine falls back to read and write.
    if (resolution_field(obj, member))
        return nullptr;
    return zend_std_get_property_ptr_ptr(obj, member, type, cache_slot);
}

bool is_resolution(const zval *value)
{
    return Z_TYPE_P(value) == IS_OBJECT && instanceof_function(Z_OBJCE_P(value), resolution_ce);
}

// 1 when a exceeds b in either dimension, the sense of the maximum check.
int resolution_compare(zval *a, zval *b)
{
    // Both operands must be resolutions before resolution_from may be applied, since the cast
    // would misread an object of another class.
    if (!is_resolution(a) || !is_resolution(b))
        return zend_std_compare_objects(a, b);
    const morcaps::Resolution &ra = resolution_from(Z_OBJ_P(a))->value;
    const morcaps::Resolution &rb = resolution_from(Z_OBJ_P(b))->value;
    if (ra.width == rb.width && ra.height == rb.height)
        return 0;
    // This is not a total order: 100x200 against 200x100 gives 1 in both directions. A result of
    // -1 means neither dimension is larger and at least one is smaller.
    if (ra.width > rb.width || ra.height > rb.height)
        return 1;
    return -1;
}

void resolution_to_zval(const morcaps::Resolution &r, zval *out)
{
    // Creates the object through resolution_create without running the PHP constructor, so the
    // value is set directly afterwards.
    object_init_ex(out, resolution_ce);
    resolution_from(Z_OBJ_P(out))->value = r;
}

PHP_METHOD(Resolution, __construct)
{
    zval *args = nullptr;
    uint32_t argc = 0;
    // Accepts any number of arguments here so that a wrong count is reported with the class's own
    // message below.
    ZEND_PARSE_PARAMETERS_START(0, -1)
        Z_PARAM_VARIADIC('*', args, argc)
    ZEND_PARSE_PARAMETERS_END();

    morcaps::Resolution &r = resolution_from(Z_OBJ_P(ZEND_THIS))->value;
    // Without arguments the object keeps the 0x0 it got from resolution_create.
    if (argc == 0)
        return;
    if (argc > 2) {
        throw_base("Too many parameters");
        RETURN_THROWS();
    }
    if (argc == 2) {
        zval *w = &args[0], *h = &args[1];
        // An argument held by reference would show the reference type instead of integer and fail
        // the check below.
        ZVAL_DEREF(w);
        ZVAL_DEREF(h);
        // Two arguments must be real integers; numeric strings and floats are not converted.
        if (Z_TYPE_P(w) != IS_LONG || Z_TYPE_P(h) != IS_LONG) {
            throw_base("Invalid Resolution parameters.");
            RETURN_THROWS();
        }
        r.width = low32(Z_LVAL_P(w));
        r.height = low32(Z_LVAL_P(h));
        return;
    }

    // A single argument goes through its string form, so another Resolution is accepted by way of
    // __toString. A null result means the conversion has already thrown, so nothing is thrown
    // here.
    zend_string *text = zval_try_get_string(&args[0]);
    if (!text)
        RETURN_THROWS();
    bool ok = false;
    try {
        // The explicit std::string selects the string alternative of the variant. The assignment
        // happens only after a successful parse, so a bad text leaves the old value in place.
        r = morcaps::readResolution(std::string(ZSTR_VAL(text), ZSTR_LEN(text)));
        ok = true;
    } catch (const boost::bad_lexical_cast &) {
        throw_base("Invalid Resolution parameters.");
    } catch (const std::exception &e) {
        throw_base(e.what());
    } catch (...) {
        throw_base("Invalid Resolution parameters.");
    }
    // Released after the try block so that success and failure both pass here before RETURN_THROWS
    // can leave the method.
    zend_string_release(text);
    if (!ok)
        RETURN_THROWS();
}

PHP_METHOD(Resolution, __toString)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const morcaps::Resolution &r = resolution_from(Z_OBJ_P(ZEND_THIS))->value;
    RETURN_STR(zend_strpprintf(0, "%dx%d", static_cast<int>(r.width), static_cast<int>(r.height)));
}

// ---- model values and errors ----

void value_to_zval(const morcaps::CapabilityValue &value, zval *out)
{
    // The case numbers follow the order of alternatives in CapabilityValue: bool, int, string,
    // Resolution. A change of that order has to be repeated here.
    switch (value.which()) {
    case 0:
        ZVAL_BOOL(out, boost::get<bool>(value));
        break;
    case 1:
        ZVAL_LONG(out, boost::get<int>(value));
        break;
    case 2: {
        const std::string &s = boost::get<std::string>(value);
        ZVAL_STRINGL(out, s.data(), s.size());
        break;
    }
    default:
        resolution_to_zval(boost::get<morcaps::Resolution>(value), out);
        break;
    }
}

// False for types the model has no alternative for.
bool parse_capability_value(zval *value, morcaps::CapabilityValue &out)
{
    ZVAL_DEREF(value);
    switch (Z_TYPE_P(value)) {
    case IS_LONG:
        // Wider integers wrap to 32 bits, as in the Resolution fields.
        out = static_cast<int>(low32(Z_LVAL_P(value)));
        return true;
    case IS_STRING:
        out = std::string(Z_STRVAL_P(value), Z_STRLEN_P(value));
        return true;
    case IS_TRUE:
        out = true;
        return true;
    case IS_FALSE:
        out = false;
        return true;
    case IS_OBJECT:
        if (!is_resolution(value))
            return false;
        out = resolution_from(Z_OBJ_P(value))->value;
        return true;
    // Null, floats and arrays end here, and the caller turns false into a PHP exception.
    default:
        return false;
    }
}

// Writes the slot directly, past the read-only check of a normal property write. It takes over the
// caller's reference to value, so the caller must not release it afterwards.
void set_slot(zend_object *obj, uint32_t offset, zval *value)
{
    zval *slot = OBJ_PROP(obj, offset);
    zval_ptr_dtor(slot);
    ZVAL_COPY_VALUE(slot, value);
}

void raise_exception(zend_class_entry *ce, const Model::Exception &error,
                     const morcaps::CapabilityValue *allowed = nullptr)
{
    zval ex, field;
    object_init_ex(&ex, ce);
    // The message property belongs to PHP's base exception class and is protected, hence that
    // class as the scope.
    zend_update_property_string(zend_ce_exception, Z_OBJ(ex), "message", sizeof("message") - 1, error.what());
    ZVAL_STRINGL(&field, error.name.data(), error.name.size());
    set_slot(Z_OBJ(ex), name_offset, &field);
    // Pass allowed only with notsupported_ce, because other classes have no slot at that offset.
    // The variable field can be reused since set_slot has taken over its previous content.
    if (allowed) {
        value_to_zval(*allowed, &field);
        set_slot(Z_OBJ(ex), allowed_value_offset, &field);
    }
    // Hands the only reference to ex over to the engine, so it is not released here.
    zend_throw_exception_object(&ex);
}

// Only from a catch block: the exception in flight as its PHP counterpart.
void raise_current()
{
    // Rethrowing lets one function sort the exceptions of every handler. The model's own types
    // must come before std::exception, their base, or their name and allowed value would be lost.
    // With no exception in flight, the bare throw would end the process.
    try {
        throw;
    } catch (const Model::InvalidData &e) {
        raise_exception(invaliddata_ce, e);
    } catch (const Model::NotFound &e) {
        raise_exception(notfound_ce, e);
    } catch (const Model::NotSupported &e) {
        raise_exception(notsupported_ce, e, &e.allowedValue);
    } catch (const std::exception &e) {
        throw_base(e.what());
    } catch (...) {
        throw_base("Unknown error");
    }
}

// ---- morcaps\Capabilities ----

zend_object *capabilities_create(zend_class_entry *ce)
{
    auto *obj = static_cast<capabilities_object *>(zend_object_alloc(sizeof(capabilities_object), ce));
    // Set before the model is built, so that capabilities_free finds null rather than garbage if
    // construction throws.
    obj->model = nullptr;
    zend_object_std_init(&obj->std, ce);
    object_properties_init(&obj->std, ce);
    obj->std.handlers = &capabilities_handlers;
    // A VERSIONS file that cannot be parsed fails the page's "new", not the process.
    try {
        obj->model = new Model();
    } catch (const std::exception &e) {
        throw_base(e.what());
    } catch (...) {
        throw_base("Cannot read the platform capabilities");
    }
    // The object is returned even after a failure; the pending PHP exception is what makes "new"
    // fail.
    return &obj->std;
}

void capabilities_free(zend_object *obj)
{
    // Deleting a null model does nothing, so objects whose construction failed pass through here
    // as well. The memory of the object itself is left to the engine.
    delete capabilities_from(obj)->model;
    zend_object_std_dtor(obj);
}

// On null a PHP exception is already pending, so callers just return.
const Model *model_of(zval *self)
{
    const Model *model = capabilities_from(Z_OBJ_P(self))->model;
    if (!model)
        throw_base("Cannot read the platform capabilities");
    return model;
}

// Copies by length, so zero bytes inside a PHP string survive.
std::string to_std(const zend_string *s)
{
    return std::string(ZSTR_VAL(s), ZSTR_LEN(s));
}

PHP_METHOD(Capabilities, get)
{
    zend_string *name;
    ZEND_PARSE_PARAMETERS_START(1, 1)
        Z_PARAM_STR(name)
    ZEND_PARSE_PARAMETERS_END();
    const Model *model = model_of(ZEND_THIS);
    if (!model)
        RETURN_THROWS();

    try {
        // The return value is written only after get() succeeds; if it throws, the PHP exception
        // is all the caller sees.
        value_to_zval(model->get(to_std(name)), return_value);
    } catch (...) {
        raise_current();
    }
}

// check() and tryCheck(): name and value in, a PHP exception on failure.
void check_method(INTERNAL_FUNCTION_PARAMETERS, bool soft)
{
    zend_string *name;
    zval *value;
    ZEND_PARSE_PARAMETERS_START(2, 2)
        Z_PARAM_STR(name)
        Z_PARAM_ZVAL(value)
    ZEND_PARSE_PARAMETERS_END();
    const Model *model = model_of(ZEND_THIS);
    if (!model)
        RETURN_THROWS();

    try {
        morcaps::CapabilityValue v;
        // An unsupported type throws for tryCheck() too; its false result is kept for values the
        // model could look at.
        if (!parse_capability_value(value, v)) {
            throw_base("Unsupported value type");
            return;
        }
        if (soft) {
            RETVAL_BOOL(model->tryCheck(to_std(name), v));
        } else {
            // Success leaves the return value at its default null, so check() reports only by
            // throwing.
            model->check(to_std(name), v);
        }
    } catch (...) {
        raise_current();
    }
}

PHP_METHOD(Capabilities, check)
{
    // Forwards the original call frame, so check_method parses the script's own arguments and sets
    // its return value.
    check_method(INTERNAL_FUNCTION_PARAM_PASSTHRU, false);
}

PHP_METHOD(Capabilities, tryCheck)
{
    check_method(INTERNAL_FUNCTION_PARAM_PASSTHRU, true);
}

PHP_METHOD(Capabilities, names)
{
    ZEND_PARSE_PARAMETERS_NONE();
    const Model *model = model_of(ZEND_THIS);
    if (!model)
        RETURN_THROWS();

    try {
        // Fetched before the PHP array is created, so a throwing names() leaves no half-built
        // array behind.
        const std::vector<std::string> names = model->names();
        array_init_size(return_value, static_cast<uint32_t>(names.size()));
        for (const std::string &n : names)
            add_next_index_stringl(return_value, n.data(), n.size());
    } catch (...) {
        raise_current();
    }
}

// ---- registration ----

ZEND_BEGIN_ARG_INFO_EX(arginfo_resolution_construct, 0, 0, 0)
    ZEND_ARG_INFO(0, arg1)
    ZEND_ARG_INFO(0, arg2)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_WITH_RETURN_TYPE_INFO_EX(arginfo_resolution_tostring, 0, 0, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_capabilities_get, 0, 0, 1)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_capabilities_check, 0, 0, 2)
    ZEND_ARG_TYPE_INFO(0, name, IS_STRING, 0)
    ZEND_ARG_INFO(0, value)
ZEND_END_ARG_INFO()

ZEND_BEGIN_ARG_INFO_EX(arginfo_capabilities_names, 0, 0, 0)
ZEND_END_ARG_INFO()

const zend_function_entry resolution_methods[] = {
    PHP_ME(Resolution, __construct, arginfo_resolution_construct, ZEND_ACC_PUBLIC)
    PHP_ME(Resolution, __toString, arginfo_resolution_tostring, ZEND_ACC_PUBLIC)
    PHP_FE_END
};

const zend_function_entry capabilities_methods[] = {
    PHP_ME(Capabilities, get, arginfo_capabilities_get, ZEND_ACC_PUBLIC)
    PHP_ME(Capabilities, check, arginfo_capabilities_check, ZEND_ACC_PUBLIC)
    PHP_ME(Capabilities, tryCheck, arginfo_capabilities_check, ZEND_ACC_PUBLIC)
    PHP_ME(Capabilities, names, arginfo_capabilities_names, ZEND_ACC_PUBLIC)
    PHP_FE_END
};

zend_class_entry *register_class(const char *name, const zend_function_entry *methods, zend_class_entry *parent)
{
    // Only a template on the stack: registration makes the lasting entry, and that returned
    // pointer is the one to keep.
    zend_class_entry ce;
    INIT_CLASS_ENTRY_EX(ce, name, strlen(name), methods);
    return parent ? zend_register_internal_class_ex(&ce, parent) : zend_register_internal_class(&ce);
}

uint32_t declare_readonly(zend_class_entry *ce, const char *name, zval *default_value, zend_type type)
{
    // The last argument asks for a persistent string, because the class outlives a single request.
    zend_string *pname = zend_string_init_interned(name, strlen(name), 1);
    zend_property_info *info =
        zend_declare_typed_property(ce, pname, default_value, ZEND_ACC_PUBLIC | ZEND_ACC_READONLY, nullptr, type);
    // The offset is what OBJ_PROP needs to find the slot in an object, which lets set_slot skip a
    // lookup by name.
    return info->offset;
}

void declare_constant(zend_class_entry *ce, const char *name, const std::string &value)
{
    zend_declare_class_constant_stringl(ce, name, strlen(name), value.data(), value.size());
}

PHP_MINIT_FUNCTION(morcaps)
{
    resolution_ce = register_class("morcaps\\Resolution", resolution_methods, nullptr);
    resolution_ce->create_object = resolution_create;
    // Starts from the engine's standard table and replaces only what differs. The offset tells the
    // engine where the allocation begins when it frees an object.
    resolution_handlers = *zend_get_std_object_handlers();
    resolution_handlers.offset = offsetof(resolution_object, std);
    resolution_handlers.clone_obj = resolution_clone;
    resolution_handlers.read_property = resolution_read_property;
    resolution_handlers.write_property = resolution_write_property;
    resolution_handlers.has_property = resolution_has_property;
    resolution_handlers.get_property_ptr_ptr = resolution_get_property_ptr_ptr;
    resolution_handlers.compare = resolution_compare;

    capabilities_ce = register_class("morcaps\\Capabilities", capabilities_methods, nullptr);
    capabilities_ce->create_object = capabilities_create;
    capabilities_handlers = *zend_get_std_object_handlers();
    capabilities_handlers.offset = offsetof(capabilities_object, std);
    capabilities_handlers.free_obj = capabilities_free;
    // Without a clone handler PHP refuses to clone these objects. A plain copy would leave two
    // owners of one model.
    capabilities_handlers.clone_obj = nullptr;
    // Taken from the model's own strings, so scripts and C++ use the same ids.
    declare_constant(capabilities_ce, "CAPTURE_MAXIMUM_RESOLUTION", Model::CAPTURE_MAXIMUM_RESOLUTION);
    declare_constant(capabilities_ce, "DISPLAY_MAXIMUM_RESOLUTION", Model::DISPLAY_MAXIMUM_RESOLUTION);
    declare_constant(capabilities_ce, "ENCODER_MAXIMUM_RESOLUTION", Model::ENCODER_MAXIMUM_RESOLUTION);

    // Properties go on the base before the subclasses inherit its layout.
    exception_ce = register_class("morcaps\\capabilities\\Exception", nullptr, zend_ce_exception);
    zval empty;
    ZVAL_EMPTY_STRING(&empty);
    name_offset = declare_readonly(exception_ce, "name", &empty, zend_type ZEND_TYPE_INIT_CODE(IS_STRING, 0, 0));

    notfound_ce = register_class("morcaps\\capabilities\\NotFound", nullptr, exception_ce);
    invaliddata_ce = register_class("morcaps\\capabilities\\InvalidData", nullptr, exception_ce);
    notsupported_ce = register_class("morcaps\\capabilities\\NotSupported", nullptr, exception_ce);
    zval null_value;
    ZVAL_NULL(&null_value);
    // Typed to accept anything, since the maximum may be a bool, an integer, a string or a
    // Resolution.
    allowed_value_offset =
        declare_readonly(notsupported_ce, "allowedValue", &null_value, zend_type ZEND_TYPE_INIT_MASK(MAY_BE_ANY));
    return SUCCESS;
}

// Only the MINIT hook is set: there is no per-request state, as each Capabilities object builds
// its own model.
zend_module_entry morcaps_module_entry = {
    STANDARD_MODULE_HEADER,
    "morcaps",
    nullptr,
    PHP_MINIT(morcaps),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "1.0",
    STANDARD_MODULE_PROPERTIES,
};

} // namespace

// The engine looks this function up by name when it loads the extension, so it needs C linkage and
// must stay outside the unnamed namespace.
extern "C" ZEND_DLEXPORT zend_module_entry *get_module(void)
{
    return &morcaps_module_entry;
}
