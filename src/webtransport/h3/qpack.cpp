/*
 * Turns lists of header fields into self-contained QPACK field sections and back, with nghttp3
 * doing the coding. Each call creates its own encoder or decoder with table capacity 0 and drops
 * it on return, so no compression state passes from one call to the next. The nghttp3 objects go
 * into owning wrappers right after creation, which lets the early error returns free them.
 * Failures come back as an Error, and a failed decode hands out none of the fields read so far.
 */
#include "webtransport/h3/qpack.h"

#include <nghttp3/nghttp3.h>

#include <memory>

namespace orvane::webtransport {
namespace {

// Field sections of a request stream; the id matters to nghttp3 only for
// dynamic-table bookkeeping, which capacity 0 rules out.
constexpr std::int64_t kStreamId = 0;

struct EncoderDeleter {
  void operator()(nghttp3_qpack_encoder* encoder) const { nghttp3_qpack_encoder_del(encoder); }
};
struct DecoderDeleter {
  void operator()(nghttp3_qpack_decoder* decoder) const { nghttp3_qpack_decoder_del(decoder); }
};
struct StreamContextDeleter {
  void operator()(nghttp3_qpack_stream_context* context) const {
    nghttp3_qpack_stream_context_del(context);
  }
};
// Gives back one reference instead of freeing: nghttp3 counts the holders of a buffer, and its
// storage goes with the last of them.
struct RcbufDeleter {
  void operator()(nghttp3_rcbuf* buffer) const { nghttp3_rcbuf_decref(buffer); }
};

using EncoderPtr = std::unique_ptr<nghttp3_qpack_encoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<nghttp3_qpack_decoder, DecoderDeleter>;
using StreamContextPtr = std::unique_ptr<nghttp3_qpack_stream_context, StreamContextDeleter>;
using RcbufPtr = std::unique_ptr<nghttp3_rcbuf, RcbufDeleter>;

// An nghttp3_buf whose storage nghttp3 allocates and this object frees.
class OwnedBuf {
 public:
  // Starts with null pointers, so the destructor may run on a buffer that was never filled, as
  // after a failed encode.
  OwnedBuf() { nghttp3_buf_init(&buf_); }
  // A copy would free the same storage twice.
  OwnedBuf(const OwnedBuf&) = delete;
  OwnedBuf& operator=(const OwnedBuf&) = delete;
  ~OwnedBuf() { nghttp3_buf_free(&buf_, nghttp3_mem_default()); }

  nghttp3_buf* get() { return &buf_; }
  // A view into buf_, valid only while this object lives and nghttp3 does not write to the buffer
  // again.
  std::span<const std::uint8_t> data() const { return {buf_.pos, nghttp3_buf_len(&buf_)}; }

 private:
  nghttp3_buf buf_;
};

// Copies the bytes, so the text outlives the reference that the caller drops.
std::string rcbuf_text(const nghttp3_rcbuf* buffer) {
  const nghttp3_vec vec = nghttp3_rcbuf_get_buf(buffer);
  return std::string(reinterpret_cast<const char*>(vec.base), vec.len);
}

Error library_error(std::string_view what, int code) {
  return Error{std::string(what) + ": " + nghttp3_strerror(code)};
}

std::uint8_t* bytes_of(const std::string& text) {
  // nghttp3 copies the fields and never writes through these pointers.
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(text.data()));
}

}  // namespace

Result<Bytes> qpack_encode(const std::vector<HeaderField>& fields) {
  nghttp3_qpack_encoder* raw_encoder = nullptr;
  if (const int rv = nghttp3_qpack_encoder_new(&raw_encoder, 0, nghttp3_mem_default()); rv != 0) {
    return library_error("cannot create the QPACK encoder", rv);
  }
  const EncoderPtr encoder(raw_encoder);

  // These entries only point into fields, which must stay unchanged until the encode call below
  // has returned.
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const HeaderField& field : fields) {
    nva.push_back(nghttp3_nv{bytes_of(field.name), bytes_of(field.value), field.name.size(),
                             field.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  OwnedBuf prefix;
  OwnedBuf lines;
  OwnedBuf encoder_stream;
  if (const int rv =
          nghttp3_qpack_encoder_encode(encoder.get(), prefix.get(), lines.get(),
                                       encoder_stream.get(), kStreamId, nva.data(), nva.size());
      rv != 0) {
    return library_error("QPACK encoding failed", rv);
  }
  // Anything here would have to reach the peer on a QPACK encoder stream before the section could
  // be read. The caller gets only the section, so this is an error rather than silently lost
  // bytes.
  if (!encoder_stream.data().empty()) {
    return Error{"QPACK encoding failed: the encoder used its dynamic table"};
  }
  // nghttp3 writes the prefix and the field lines to separate buffers; on the wire the prefix
  // comes first.
  Bytes section(prefix.data().begin(), prefix.data().end());
  section.insert(section.end(), lines.data().begin(), lines.data().end());
  return section;
}

// Reads the section field by field until nghttp3 reports its end. The input must be the whole
// section, since each read is told that nothing follows it.
Result<std::vector<HeaderField>> qpack_decode(std::span<const std::uint8_t> field_section) {
  nghttp3_qpack_decoder* raw_decoder = nullptr;
  if (const int rv = nghttp3_qpack_decoder_new(&raw_decoder, 0, 0, nghttp3_mem_default());
      rv != 0) {
    return library_error("cannot create the QPACK decoder", rv);
  }
  const DecoderPtr decoder(raw_decoder);
  nghttp3_qpack_stream_context* raw_context = nullptr;
  if (const int rv =
          nghttp3_qpack_stream_context_new(&raw_context, kStreamId, nghttp3_mem_default());
      rv != 0) {
    return library_error("cannot create the QPACK stream context", rv);
  }
  const StreamContextPtr context(raw_context);

  std::vector<HeaderField> fields;
  std::span<const std::uint8_t> rest = field_section;
  // One read emits at most one field, so a section with two fields takes at least two passes, each
  // starting where the last one stopped.
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
    const nghttp3_ssize read = nghttp3_qpack_decoder_read_request(
        decoder.get(), context.get(), &nv, &flags, rest.data(), rest.size(), /*fin=*/1);
    if (read < 0) return library_error("QPACK decoding failed", static_cast<int>(read));
    // Moves on before the flags are looked at, since a read can both consume bytes and emit a
    // field.
    rest = rest.subspan(static_cast<std::size_t>(read));
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      // An emitted name and value each carry a reference that the caller must drop; holding them
      // here does so even if the push_back throws.
      const RcbufPtr name(nv.name);
      const RcbufPtr value(nv.value);
      fields.push_back(HeaderField{rcbuf_text(name.get()), rcbuf_text(value.get())});
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      return Error{"QPACK decoding failed: the field section needs the dynamic table"};
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) break;
    // No byte consumed and no field emitted means that the next pass would be the same, so without
    // this exit the loop would never end.
    if (read == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      return Error{"QPACK decoding failed: truncated field section"};
    }
  }
  if (!rest.empty()) return Error{"QPACK decoding failed: bytes after the field section"};
  return fields;
}

// The names starting with a colon are pseudo-header fields, which HTTP/3 requires ahead of the
// regular ones, so new regular fields belong at the end.
std::vector<HeaderField> webtransport_connect_headers(std::string_view authority,
                                                      std::string_view path) {
  return {
      {":method", "CONNECT"},       {":protocol", "webtransport"},
      {":scheme", "https"},         {":authority", std::string(authority)},
      {":path", std::string(path)}, {"sec-webtransport-http3-draft02", "1"},
  };
}

}  // namespace orvane::webtransport
