/*
 * Decodes UTF-8 that may be damaged, putting a replacement character in place of ill-formed parts.
 * Reader takes one byte at a time and reports to a sink: one sink builds the text, the other only
 * adds up its length, so both follow the same rules. LossyLength saves the reader's state after
 * each feed, so a character may be split between calls.
 */
#include "common/utf8_lossy.hpp"

namespace common::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of a UTF-8 reader that replaces ill-formed sequences. The sink
// receives each byte of a completed character and each replacement.
struct Reader {
    // pending counts the bytes held of an unfinished character and remaining those still awaited;
    // low and high bound the next byte.
    unsigned pending = 0;
    unsigned remaining = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char held[4] = {};

    template <class Sink>
    void feed(unsigned char byte, Sink& sink) {
        if (remaining > 0) {
            if (byte >= low && byte <= high) {
                held[pending++] = static_cast<char>(byte);
                // Only the second byte can have a narrowed range, so later ones get the full range
                // back.
                low = 0x80;
                high = 0xBF;
                if (--remaining == 0) {
                    sink.character(std::string_view(held, pending));
                    pending = 0;
                }
                return;
            }
            // The byte that broke the sequence is not used up but starts afresh below: E2 82 41
            // gives one replacement and then "A".
            sink.replacement();
            pending = 0;
            remaining = 0;
        }
        start(byte, sink);
    }

    template <class Sink>
    void finish(Sink& sink) const {
        // An unfinished character at the end counts as one replacement, however many of its bytes
        // arrived.
        if (pending > 0) sink.replacement();
    }

private:
    template <class Sink>
    void start(unsigned char byte, Sink& sink) {
        low = 0x80;
        high = 0xBF;
        if (byte < 0x80) {
            held[0] = static_cast<char>(byte);
            sink.character(std::string_view(held, 1));
            return;
        }
        if (byte >= 0xC2 && byte <= 0xDF) {
            remaining = 1;
        } else if (byte == 0xE0) {
            remaining = 2;
            low = 0xA0;
        } else if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
            remaining = 2;
        } else if (byte == 0xED) {
            remaining = 2;
            high = 0x9F;
        } else if (byte == 0xF0) {
            remaining = 3;
            low = 0x90;
        } else if (byte >= 0xF1 && byte <= 0xF3) {
            remaining = 3;
        } else if (byte == 0xF4) {
            remaining = 3;
            high = 0x8F;
        } else {
            // Nothing is held after a byte that cannot start a character, so each such byte gets
            // its own replacement.
            sink.replacement();
            return;
        }
        held[0] = static_cast<char>(byte);
        pending = 1;
    }
};

struct TextSink {
    std::string out;
    void character(std::string_view bytes) { out.append(bytes); }
    void replacement() { out.append(kReplacement); }
};

struct LengthSink {
    std::size_t length = 0;
    void character(std::string_view bytes) { length += bytes.size(); }
    void replacement() { length += kReplacement.size(); }
};

}  // namespace

std::string decode_lossy(std::string_view bytes) {
    Reader reader;
    TextSink sink;
    // Only a first estimate: a lone bad byte grows to the three bytes of the replacement.
    sink.out.reserve(bytes.size());
    for (char c : bytes)
        reader.feed(static_cast<unsigned char>(c), sink);
    reader.finish(sink);
    // The move is spelled out because returning a member of a local object would copy it.
    return std::move(sink.out);
}

void LossyLength::feed(std::string_view bytes) {
    // The held bytes are not carried over, since LengthSink looks only at their number. E2 82 in
    // one call leaves pending at 2, and AC in the next completes a character of length 3.
    Reader reader{pending_, remaining_, low_, high_, {}};
    LengthSink sink{length_};
    for (char c : bytes)
        reader.feed(static_cast<unsigned char>(c), sink);
    pending_ = reader.pending;
    remaining_ = reader.remaining;
    low_ = reader.low;
    high_ = reader.high;
    length_ = sink.length;
}

std::size_t LossyLength::finish() const {
    // Applies the same rule as Reader::finish without changing the state, so more bytes may still
    // be fed afterwards.
    return length_ + (pending_ > 0 ? kReplacement.size() : 0);
}

}  // namespace common::utf8
