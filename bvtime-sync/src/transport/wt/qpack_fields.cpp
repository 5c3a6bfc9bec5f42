/*
 * Turns header fields into a HEADERS frame and a received header block back into fields, using
 * nghttp3's QPACK encoder and decoder. Both are created with a zero table capacity and live as
 * long as the codec. What nghttp3 allocates within a call is copied into strings and released
 * before that call returns, so callers hold no nghttp3 memory.
 */
#include "transport/wt/qpack_fields.hpp"

#include <nghttp3/nghttp3.h>

#include <fmt/format.h>

#include "transport/wt/h3_frames.hpp"

namespace bvtime_sync::transport::wt {

namespace {

// The view points into the buffer and is valid only while a reference to it is held.
std::string_view rcbuf_text(const nghttp3_rcbuf* buffer) {
    const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buffer);
    return {reinterpret_cast<const char*>(vec.base), vec.len};
}

// Ties the decoding context to the scope of decode, so each of its early error returns frees it.
struct StreamContext {
    nghttp3_qpack_stream_context* context = nullptr;
    ~StreamContext() { nghttp3_qpack_stream_context_del(context); }
};

}  // namespace

QpackCodec::QpackCodec() {
    // Allocation failures here leave a null codec whose calls report errors.
    if (nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default()) != 0) encoder_ = nullptr;
    // The two zeros allow no table capacity and no blocked streams, so a block that would have to
    // wait for table entries cannot be valid.
    if (nghttp3_qpack_decoder_new(&decoder_, 0, 0, nghttp3_mem_default()) != 0) decoder_ = nullptr;
}

QpackCodec::~QpackCodec() {
    nghttp3_qpack_encoder_del(encoder_);
    nghttp3_qpack_decoder_del(decoder_);
}

common::Result<std::string> QpackCodec::headers_frame(std::int64_t stream_id, const HeaderFields& fields) {
    if (encoder_ == nullptr) return common::Error("QPACK encoder unavailable");
    std::vector<nghttp3_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        // The entries borrow the strings in fields, which must stay unchanged until the encode
        // call returns. The casts only satisfy nghttp3_nv's non-const pointers.
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                 name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf prefix;
    nghttp3_buf rest;
    nghttp3_buf encoder_stream;
    nghttp3_buf_init(&prefix);
    nghttp3_buf_init(&rest);
    nghttp3_buf_init(&encoder_stream);
    const int rv = nghttp3_qpack_encoder_encode(encoder_, &prefix, &rest, &encoder_stream, stream_id,
                                                nva.data(), nva.size());
    std::string block;
    if (rv == 0) {
        // The prefix is filled in last by the encoder but has to come first in the block, ahead of
        // the field lines.
        block.append(reinterpret_cast<const char*>(prefix.pos), nghttp3_buf_len(&prefix));
        block.append(reinterpret_cast<const char*>(rest.pos), nghttp3_buf_len(&rest));
    }
    // Read before the buffers are freed. Any byte here would belong on an encoder stream, which is
    // not used, so the block could not be decoded without it.
    const bool used_table = nghttp3_buf_len(&encoder_stream) != 0;
    nghttp3_buf_free(&prefix, nghttp3_mem_default());
    nghttp3_buf_free(&rest, nghttp3_mem_default());
    nghttp3_buf_free(&encoder_stream, nghttp3_mem_default());
    // Errors are returned only now, after the buffers are released on success and failure alike.
    if (rv != 0) return common::Error(fmt::format("QPACK encoding failed: {}", nghttp3_strerror(rv)));
    if (used_table) return common::Error("QPACK encoder used its dynamic table");
    std::string frame;
    append_tlv(frame, kFrameHeaders, block);
    return frame;
}

common::Result<HeaderFields> QpackCodec::decode(std::int64_t stream_id, std::string_view block) {
    if (decoder_ == nullptr) return common::Error("QPACK decoder unavailable");
    StreamContext stream;
    if (nghttp3_qpack_stream_context_new(&stream.context, stream_id, nghttp3_mem_default()) != 0) {
        return common::Error("QPACK stream context unavailable");
    }
    HeaderFields fields;
    const auto* src = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    // Each pass reads at most one field and advances src by the bytes it took. The last argument,
    // 1, tells nghttp3 that the block is complete in this call.
    for (;;) {
        nghttp3_qpack_nv nv;
        std::uint8_t flags = 0;
        const nghttp3_ssize read =
            nghttp3_qpack_decoder_read_request(decoder_, stream.context, &nv, &flags, src, left, 1);
        if (read < 0) {
            return common::Error(
                fmt::format("QPACK decoding failed: {}", nghttp3_strerror(static_cast<int>(read))));
        }
        src += read;
        left -= static_cast<std::size_t>(read);
        if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
            // The text is copied before the references are dropped, as the emitted name and value
            // are ours to release.
            fields.emplace_back(std::string(rcbuf_text(nv.name)), std::string(rcbuf_text(nv.value)));
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if ((flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0) break;
        if ((flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
            return common::Error("header block refers to a dynamic table we never allowed");
        }
        // A pass that neither reads nor emits would repeat forever, so it ends the loop as an
        // error.
        if (read == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) {
            return common::Error("truncated header block");
        }
    }
    return fields;
}

// Compares names exactly, which suits HTTP/3 because its field names are lowercase. The first
// match wins, and the pointer is valid only while fields is left unchanged.
const std::string* find_field(const HeaderFields& fields, std::string_view name) {
    for (const auto& field : fields) {
        if (field.first == name) return &field.second;
    }
    return nullptr;
}

}  // namespace bvtime_sync::transport::wt
