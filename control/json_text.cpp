/*
 * Parses a JSON text in two passes. DepthCheck first walks it through the parser's SAX events
 * without building a value, and only a text it accepts is parsed again into a ControlJson. A good
 * text is therefore read twice, in exchange for knowing its depth before any nested value exists.
 */
#include "json_text.h"

#include <cstddef>
#include <string>
#include <utility>

namespace {

// Walks the text without building anything and stops at the first level too
// deep or the first syntax error.
class DepthCheck final : public nlohmann::json_sax<ControlJson> {
public:
    bool tooDeep = false;

    // True tells the parser to go on. Scalars and keys add no level, so they are let through.
    bool null() override { return true; }
    bool boolean(bool /*value*/) override { return true; }
    bool number_integer(number_integer_t /*value*/) override { return true; }
    bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
    bool string(string_t& /*value*/) override { return true; }
    bool binary(binary_t& /*value*/) override { return true; }
    bool start_object(std::size_t /*elements*/) override { return Enter(); }
    bool key(string_t& /*value*/) override { return true; }
    bool end_object() override { return Leave(); }
    bool start_array(std::size_t /*elements*/) override { return Enter(); }
    bool end_array() override { return Leave(); }
    // tooDeep stays false here, which is how ParseJsonText tells a syntax error from too many
    // levels.
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

private:
    // Counts the objects and arrays open at this point: [[1]] reaches 2, while [[1],[2]] also
    // reaches only 2. The 257th open level returns false, which ends the walk.
    bool Enter() {
        if (++m_depth > kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool Leave() {
        --m_depth;
        return true;
    }

    int m_depth = 0;
};

}  // namespace

std::optional<ControlJson> ParseJsonText(std::string_view text, std::string* fault) {
    auto fail = [fault](std::string why) {
        if (fault != nullptr) {
            *fault = std::move(why);
        }
        return std::nullopt;
    };
    if (text.find('\0') != std::string_view::npos) {
        return fail("not JSON");
    }
    DepthCheck check;
    if (!ControlJson::sax_parse(text.begin(), text.end(), &check)) {
        return fail(check.tooDeep
                        ? "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                        : "not JSON");
    }
    // The last argument turns exceptions off, so a parse error comes back as a discarded value,
    // tested below.
    ControlJson value = ControlJson::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return fail("not JSON");
    }
    return value;
}
