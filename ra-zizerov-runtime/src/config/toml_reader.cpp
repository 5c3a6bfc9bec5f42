// The TOML form is read by turning the document into a generic value tree
// (members in document order, each node with its place) and reading that
// with the configuration's records.
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <toml++/toml.h>

#include "bv_gateway_runtime/config/toml_form.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "config/records.hpp"
#include "config/toml_error_layout.hpp"
#include "config/toml_nesting.hpp"

namespace bv_gateway_runtime::config {
namespace {

namespace json = common::json;

// Tables and arrays nest at most as deep as in a JSON body, so that every
// configuration file reads as the same document in either form.
constexpr std::size_t kMaxNesting = json::max_depth;

std::string too_deep_message() {
    return "tables and arrays nest deeper than " + std::to_string(kMaxNesting) + " levels";
}

// Converts toml++ nodes into json::Value nodes. Values carry their place as
// a byte column (json::Position); the converter remembers each node's extent
// in characters for the caret line of an error.
class Converter {
public:
    explicit Converter(std::string_view document) : document_(document) {
        line_starts_.push_back(0);
        for (std::size_t i = 0; i < document.size(); ++i) {
            if (document[i] == '\n') line_starts_.push_back(i + 1);
        }
    }

    // `level`: how many tables and arrays enclose `node`, itself included
    // when it is one. Nothing deeper than kMaxNesting is converted; the first
    // such place is kept in too_deep().
    json::Value convert(const toml::node& node, std::size_t level = 1) {
        const toml::source_region& region = node.source();
        if ((node.is_table() || node.is_array()) && level > kMaxNesting) {
            if (!too_deep_) too_deep_ = TextPlace{region.begin.line, region.begin.column};
            return json::Value();
        }
        json::Value value = convert_kind(node, level);
        if (region.begin.line != 0) {
            const TextPlace begin{region.begin.line, region.begin.column};
            const std::size_t column = byte_column(begin);
            value.set_location(json::Position{begin.line, column});
            ends_[{begin.line, column}] = TextPlace{region.end.line, region.end.column};
        }
        return value;
    }

    // The place of a node's location in characters, and how many characters
    // of its line it spans.
    std::pair<TextPlace, std::size_t> place_of(const json::Position& at) const {
        const std::string_view text = line(at.line);
        std::size_t column = 1;
        for (std::size_t byte = 0; byte + 1 < at.column && byte < text.size(); ++byte) {
            if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80) ++column;
        }
        const TextPlace begin{at.line, column};
        std::size_t width = 1;
        if (auto end = ends_.find({at.line, at.column}); end != ends_.end()) {
            width = end->second.line == at.line && end->second.column > column ? end->second.column - column
                                                                               : std::string_view::npos;
        }
        return {begin, width};
    }

    [[nodiscard]] const std::optional<TextPlace>& too_deep() const { return too_deep_; }

private:
    json::Value convert_kind(const toml::node& node, std::size_t level) {
        if (const auto* table = node.as_table()) return convert_table(*table, level);
        if (const auto* array = node.as_array()) {
            json::Array elements;
            elements.reserve(array->size());
            for (const toml::node& element : *array)
                elements.push_back(convert(element, level + 1));
            return json::Value::array(std::move(elements));
        }
        if (const auto* text = node.as_string()) return json::Value::string(text->get());
        if (const auto* integer = node.as_integer()) return json::Value::i64(integer->get());
        if (const auto* floating = node.as_floating_point()) return json::Value::f64(floating->get());
        if (const auto* boolean = node.as_boolean()) return json::Value::boolean(boolean->get());
        // Dates and times read as a map with one private member: they are no
        // text, and where a section is expected they read as its defaults.
        json::Object members;
        members.push_back({std::string(records::kTomlDatetimeKey), json::Value::string(datetime_text(node))});
        return json::Value::object(std::move(members));
    }

    json::Value convert_table(const toml::table& table, std::size_t level) {
        // toml++ keeps members sorted by key; reading takes them in document order.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [key, node] : table)
            entries.emplace_back(&key, &node);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.first->source().begin;
            const auto& pb = b.first->source().begin;
            return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
        });
        json::Object members;
        members.reserve(entries.size());
        for (const auto& [key, node] : entries)
            members.push_back({std::string(key->str()), convert(*node, level + 1)});
        return json::Value::object(std::move(members));
    }

    static std::string datetime_text(const toml::node& node) {
        std::ostringstream out;
        node.visit([&out](const auto& value) {
            if constexpr (toml::is_value<decltype(value)>) out << value;
        });
        return out.str();
    }

    // The byte column of a character column, found from the nearest mark of
    // its line: a long line costs one walk, not one per value on it.
    std::size_t byte_column(TextPlace place) {
        if (place.column <= 1) return place.column;
        const std::string_view text = line(place.line);
        const std::vector<std::size_t>& marks = marks_of(place.line, text);
        const std::size_t mark = std::min((place.column - 1) / kMarkEvery, marks.size() - 1);
        std::size_t byte = marks[mark];
        std::size_t seen = mark * kMarkEvery + 1;
        while (byte < text.size() && seen < place.column) {
            byte = next_character(text, byte);
            ++seen;
        }
        return byte + 1 + (place.column - seen);
    }

    static std::size_t next_character(std::string_view text, std::size_t byte) {
        ++byte;
        while (byte < text.size() && (static_cast<unsigned char>(text[byte]) & 0xC0) == 0x80)
            ++byte;
        return byte;
    }

    // The byte offsets of every kMarkEvery-th character of line `number`,
    // the first character's included; made on first use.
    const std::vector<std::size_t>& marks_of(std::size_t number, std::string_view text) {
        static const std::vector<std::size_t> no_line{0};
        if (number == 0 || number > line_starts_.size()) return no_line;
        if (marks_.empty()) marks_.resize(line_starts_.size());
        std::vector<std::size_t>& marks = marks_[number - 1];
        if (!marks.empty()) return marks;
        marks.push_back(0);
        std::size_t seen = 0;
        for (std::size_t byte = 0; (byte = next_character(text, byte)) < text.size();) {
            if (++seen % kMarkEvery == 0) marks.push_back(byte);
        }
        return marks;
    }

    // Line `number` (from 1) without its line end.
    std::string_view line(std::size_t number) const {
        if (number == 0 || number > line_starts_.size()) return {};
        const std::size_t start = line_starts_[number - 1];
        const std::size_t end = number < line_starts_.size() ? line_starts_[number] - 1 : document_.size();
        std::string_view text = document_.substr(start, end - start);
        if (text.ends_with('\r')) text.remove_suffix(1);
        return text;
    }

    static constexpr std::size_t kMarkEvery = 64;

    std::string_view document_;
    std::vector<std::size_t> line_starts_;
    std::vector<std::vector<std::size_t>> marks_;
    std::map<std::pair<std::size_t, std::size_t>, TextPlace> ends_;
    std::optional<TextPlace> too_deep_;
};

}  // namespace

common::Result<GatewayConfig> from_toml(std::string_view document) {
    // Checked before parsing: the parser recurses as deep as the document nests.
    if (const auto place = too_deep_place(document, kMaxNesting))
        return common::Error(toml_error_layout(document, *place, 1, too_deep_message()));

    toml::table root;
    try {
        root = toml::parse(document);
    } catch (const toml::parse_error& error) {
        const auto& begin = error.source().begin;
        if (begin.line == 0) return common::Error(std::string(error.description()));
        return common::Error(
            toml_error_layout(document, TextPlace{begin.line, begin.column}, 1, error.description()));
    } catch (const std::exception& error) {
        return common::Error(error.what());
    }

    Converter converter(document);
    json::Value tree = converter.convert(root);
    if (const auto& place = converter.too_deep())
        return common::Error(toml_error_layout(document, *place, 1, too_deep_message()));
    tree.set_location(std::nullopt);  // a fault of the whole document has no place

    auto config = records::gateway_config(records::Form::Toml).read(tree, common::record::Options::toml());
    if (config) return std::move(config).value();

    const json::Error& error = config.error();
    if (error.node() == nullptr || !error.node()->location()) return common::Error(error.message());
    const auto [place, width] = converter.place_of(*error.node()->location());
    return common::Error(toml_error_layout(document, place, width, error.message()));
}

}  // namespace bv_gateway_runtime::config
