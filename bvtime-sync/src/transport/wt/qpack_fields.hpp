#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct nghttp3_qpack_encoder;
struct nghttp3_qpack_decoder;

namespace bvtime_sync::transport::wt {

using HeaderField = std::pair<std::string, std::string>;
using HeaderFields = std::vector<HeaderField>;

// Header blocks through nghttp3's QPACK, with no dynamic table: we announce a
// table capacity of 0 and never use the encoder or decoder streams, so every
// block decodes on its own.
class QpackCodec {
public:
    QpackCodec();
    ~QpackCodec();
    QpackCodec(const QpackCodec&) = delete;
    QpackCodec& operator=(const QpackCodec&) = delete;

    // A HEADERS frame (type, length, encoded block) for a stream.
    common::Result<std::string> headers_frame(std::int64_t stream_id, const HeaderFields& fields);
    // Decodes one HEADERS frame's payload.
    common::Result<HeaderFields> decode(std::int64_t stream_id, std::string_view block);

private:
    nghttp3_qpack_encoder* encoder_ = nullptr;
    nghttp3_qpack_decoder* decoder_ = nullptr;
};

// The value of a field, none when absent.
const std::string* find_field(const HeaderFields& fields, std::string_view name);

}  // namespace bvtime_sync::transport::wt
