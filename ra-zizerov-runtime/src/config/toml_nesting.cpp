#include "config/toml_nesting.hpp"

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
    // array that holds its tables.
    void table_header() {
        level_ = 1;
        ++at_;
        if (at_ < text_.size() && text_[at_] == '[') {
            deeper();
            ++at_;
        }
        deeper();
        while (at_ < text_.size() && !found_ && text_[at_] != ']' && text_[at_] != '\n') {
            const char c = text_[at_];
            if (c == '"' || c == '\'') {
                skip_string(c);
                continue;
            }
            if (c == '.') deeper();
            ++at_;
        }
        table_level_ = level_;
        // The rest of the line (`]`, a comment) starts no statement.
        key_ = true;
        statement_start_ = false;
        --at_;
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
    std::optional<TextPlace> found_;
};

}  // namespace

std::optional<TextPlace> too_deep_place(std::string_view document, std::size_t limit) {
    return NestingScan(document, limit).run();
}

}  // namespace bv_gateway_runtime::config
