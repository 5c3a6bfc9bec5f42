// The JSON form of a configuration: same keys and omissions as the file.
#include "bv_gateway_runtime/config/model.hpp"
#include "field_walk.hpp"

namespace bv_gateway_runtime {
namespace {

using nlohmann::json;

// Builds the document the field walk describes; keys come out sorted.
class JsonWriter {
public:
    void table(std::string_view name) { current_ = &(root_[std::string(name)] = json::object()); }
    void list_entry(std::string_view name) {
        json& list = root_[std::string(name)];
        if (!list.is_array()) list = json::array();
        list.push_back(json::object());
        current_ = &list.back();
    }
    void text(std::string_view key, std::string_view value) { (*current_)[std::string(key)] = value; }
    void boolean(std::string_view key, bool value) { (*current_)[std::string(key)] = value; }
    void integer(std::string_view key, std::uint64_t value) { (*current_)[std::string(key)] = value; }

    json finish() && { return std::move(root_); }

private:
    json root_ = json::object();
    json* current_ = &root_;
};

}  // namespace

json GatewayConfig::serialize() const {
    JsonWriter writer;
    config::FieldWalk(writer).walk(*this);
    return std::move(writer).finish();
}

}  // namespace bv_gateway_runtime
