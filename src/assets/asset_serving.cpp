/*
 * Turns a request path into a complete response: serve finds the table entry, unpack inflates it,
 * content_type_for labels it and page_policy writes the policy for HTML. The functions keep no
 * state, so each request decompresses its entry anew. An error from unpack travels up through
 * serve unchanged.
 */
#include <brotli/decode.h>

#include "assets/asset_table.hpp"

namespace station::assets {

Result<std::string> unpack(const PackedEntry& entry) {
  // The buffer has exactly the recorded size: Brotli takes size as the capacity and sets it to the
  // bytes written. A longer stream does not fit, and a shorter one fails the size check.
  std::string out(entry.unpacked_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(entry.packed.size(), entry.packed.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != entry.unpacked_size)
    return fail("packed asset " + std::string(entry.path) + " is damaged");
  return out;
}

std::string content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  // Compared case-sensitively: "/app.min.js" gives "js", while "/LOGO.PNG" gets the generic type.
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "wav") return "audio/wav";
  return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, std::string_view page, std::string_view policy) {
  // Hashes alone would block the page's own module scripts, which a browser
  // view checks by source, not by hash; 'self' admits them.
  std::string sources = "'self'";
  for (const auto& h : table.script_hashes()) sources += " " + h;
  for (const auto& h : table.page_hashes(page)) sources += " " + h;
  std::string out(policy);
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out + "; script-src " + sources;
}

Result<ServedAsset> serve(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  std::string path(request_path);
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  const PackedEntry* entry = table.find(path);
  if (!entry) {
    // "docs?x=1" has become "/docs" and is tried here as "/docs/index.html"; a path ending in a
    // slash gets no second one.
    std::string nested = path + (path.back() == '/' ? "" : "/") + "index.html";
    entry = table.find(nested);
  }
  if (!entry) entry = table.find("/index.html");
  if (!entry) return fail("the packed interface has no page");
  auto body = unpack(*entry);
  if (!body) return fail(body.error());
  ServedAsset out;
  out.path = std::string(entry->path);
  out.body = std::move(body).value();
  out.content_type = content_type_for(entry->path);
  // The entry's path decides, not the request, so the fallback page still gets its policy. The
  // length test keeps size() - 5 from wrapping.
  if (out.path.size() >= 5 && out.path.compare(out.path.size() - 5, 5, ".html") == 0)
    out.csp = page_policy(table, out.path, policy);
  return out;
}

}  // namespace station::assets
