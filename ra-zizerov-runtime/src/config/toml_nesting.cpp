#include "config/toml_nesting.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace bv_gateway_runtime::config {
namespace {

class NestingScan {
public:
    NestingScan(std::string_view document, std::size_t limit) : text_(document), limit_(limit) {}

    std::optional<TextPlace> run() {
        while (at_ < text_.size() && !found_) {
            const char c = text_[at_];
            if (c == '"' || c == '\'') {
                skip_string(c);
                statement_start_ = false;
                continue;
            }
            if (c == '#') {
                while (at_ < text_.size() && text_[at_] != '\n')
                    ++at_;
                continue;
            }
            if (c == '\n') {
                new_line();
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++at_;
                continue;
            }
            if (key_) {
                key_char(c);
            } else {
                value_char(c);
            }
            statement_start_ = false;
            ++at_;
        }
        return found_;
    }

private:
    struct Open {
        char bracket;
        std::size_t level;  // tables and arrays enclosing its contents, itself included
    };

    void new_line() {
        ++at_;
        ++line_;
        line_start_ = at_;
        // Inline tables and arrays may span lines; a statement at the top ends here.
        if (open_.empty()) start_statement();
    }

    void start_statement() {
        key_ = true;
        statement_start_ = true;
        level_ = open_.empty() ? table_level_ : open_.back().level;
    }

    void key_char(char c) {
        if (c == '[' && statement_start_ && open_.empty()) {
            table_header();
            return;
        }
        if (c == '.') {
            deeper();
        } else if (c == '=') {
            key_ = false;
        } else if (c == '}') {
            close();  // `{}` or a trailing comma
        }
    }

    void value_char(char c) {
        if (c == '{' || c == '[') {
            deeper();
            open_.push_back({c, level_});
            if (c == '{') key_ = true;
        } else if (c == ',') {
            if (open_.empty()) return;
            level_ = open_.back().level;
            key_ = open_.back().bracket == '{';
        } else if (c == '}' || c == ']') {
            close();
        }
    }

    void close() {
        if (!open_.empty()) open_.pop_back();
        key_ = false;
        level_ = open_.empty() ? table_level_ : open_.back().level;
    }

    // `[a.b]` names a table two below the document's; `[[a.b]]` adds the
    // array that holds its tables, and a later header whose path passes
    // through that array names a table inside its last table, one level more.
    void table_header() {
        ++at_;
        const bool array = at_ < text_.size() && text_[at_] == '[';
        if (array) ++at_;
        level_ = 1;
        std::string path;
        while (at_ < text_.size() && !found_ && text_[at_] != ']' && text_[at_] != '\n') {
            const char c = text_[at_];
            if (c == ' ' || c == '\t' || c == '.') {
                ++at_;
                continue;
            }
            if (arrays_.contains(path)) deeper();  // the last table of an array on the way
            deeper();
            path += '\0';
            path += key_part();
        }
        if (array) {
            deeper();  // the new table in the array
            if (!path.empty()) arrays_.insert(path);
        }
        table_level_ = level_;
        // The rest of the line (`]`, a comment) starts no statement.
        key_ = true;
        statement_start_ = false;
        if (at_ < text_.size() && text_[at_] == '\n') --at_;
    }

    // One part of a dotted key at at_, as written (quotes dropped, escapes
    // kept: a part spelt with an escape counts as another key, which only
    // the reader's own bound then catches).
    std::string_view key_part() {
        const std::size_t begin = at_;
        if (text_[at_] == '"' || text_[at_] == '\'') {
            skip_string(text_[at_]);
            return text_.substr(begin + 1, at_ > begin + 1 ? at_ - begin - 2 : 0);
        }
        while (at_ < text_.size() &&
               std::string_view(" \t.]\n\"'").find(text_[at_]) == std::string_view::npos)
            ++at_;
        return text_.substr(begin, at_ - begin);
    }

    void deeper() {
        ++level_;
        if (level_ > limit_ && !found_) found_ = place();
    }

    TextPlace place() const {
        std::size_t column = 1;
        for (std::size_t i = line_start_; i < at_; ++i) {
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
        }
        return TextPlace{line_, column};
    }

    // Skips a string starting at its first quote; multi-line strings count
    // their lines.
    void skip_string(char quote) {
        const bool multi_line = text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
        at_ += multi_line ? 3 : 1;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\\' && quote == '"') {
                at_ += 2;
                continue;
            }
            if (c == '\n') {
                if (!multi_line) return;  // unterminated: the parser reports it
                ++at_;
                ++line_;
                line_start_ = at_;
                continue;
            }
            if (c == quote) {
                if (!multi_line) {
                    ++at_;
                    return;
                }
                if (text_.substr(at_, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
                    at_ += 3;
                    // Up to two more quotes belong to the content.
                    for (int extra = 0; extra < 2 && at_ < text_.size() && text_[at_] == quote; ++extra)
                        ++at_;
                    return;
                }
            }
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t table_level_ = 1;  // the document's own table
    std::size_t level_ = 1;
    bool key_ = true;
    bool statement_start_ = true;
    std::vector<Open> open_;
    std::set<std::string> arrays_;  // paths of the arrays of tables seen, parts joined by NUL
    std::optional<TextPlace> found_;
};

}  // namespace

std::optional<TextPlace> too_deep_place(std::string_view document, std::size_t limit) {
    return NestingScan(document, limit).run();
}

}  // namespace bv_gateway_runtime::config
