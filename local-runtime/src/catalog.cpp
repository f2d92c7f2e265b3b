#include "local-runtime/src/catalog.h"

#include <iterator>
#include <map>

#include "common/core/enum_names.h"
#include "common/core/path.h"
#include "local-runtime/src/json_record.h"

namespace nolt_local {
namespace {

using nolt::Result;

struct CatalogArtifact {
  std::string filename;
  uint64_t size = 0;
  std::string sha256;
  std::optional<std::string> installed_sha256;
  ArtifactFormat format = ArtifactFormat::executable;
};
struct Product {
  std::string version;
  std::string base_url;
  std::map<std::string, CatalogArtifact> targets;
};
struct Catalog {
  uint32_t schema_version = 0;
  Product postgresql;
  Product clickhouse;
};

// Read as a relative path, exactly one component and an ordinary name.
bool one_normal_component(std::string_view text) {
  if (text.empty() || text.starts_with('/')) return false;
  auto c = nolt::path::components(text);
  // components() drops "." parts, so "./x" and "x/." must be caught on the raw text.
  size_t end = text.find_last_not_of('/');
  std::string_view trimmed = text.substr(0, end + 1);
  return c.parts.size() == 1 && c.parts[0] != ".." && trimmed == c.parts[0];
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<ResolvedArtifact> resolve_product_artifact(std::string_view name, Product product,
                                                  ArtifactPlatform platform) {
  if (!one_normal_component(product.version)) {
    return nolt::fail("{} must be one normal path component", "version");
  }
  if (product.base_url.size() < 8 || !product.base_url.starts_with("https://")) {
    return nolt::fail("{} base URL must use HTTPS", name);
  }
  auto it = product.targets.find(std::string(platform));
  if (it == product.targets.end()) return nolt::fail("{} has no artifact for {}", name, platform);
  CatalogArtifact& target = it->second;
  if (!one_normal_component(target.filename)) {
    return nolt::fail("{} must be one normal path component", "artifact filename");
  }
  if (target.size == 0) return nolt::fail("{} has an invalid archive size", name);
  if (!is_hex_digest(target.sha256)) return nolt::fail("{} has an invalid SHA-256", name);
  if (target.installed_sha256 && !is_hex_digest(*target.installed_sha256)) {
    return nolt::fail("{} has an invalid installed SHA-256", name);
  }
  return ResolvedArtifact{
      .version = std::move(product.version),
      .filename = target.filename,
      .url = product.base_url + "/" + target.filename,
      .sha256 = std::move(target.sha256),
      .installed_sha256 = std::move(target.installed_sha256),
      .product = name,
      .size = target.size,
      .format = target.format,
  };
}

}  // namespace
}  // namespace nolt_local

namespace nolt_local::json {
template <>
struct JsonValue<ArtifactFormat> {
  static std::unique_ptr<ValueSlot> slot(ArtifactFormat& dest) {
    return variant_slot([&dest](size_t i) { dest = static_cast<ArtifactFormat>(i); },
                        {"executable", "tar-gz-clickhouse", "tar-gz-tree"});
  }
};
template <>
struct RecordTraits<CatalogArtifact> {
  static const RecordDef<CatalogArtifact>& def() {
    static const RecordDef<CatalogArtifact> d{
        "CatalogArtifact",
        {field("filename", &CatalogArtifact::filename), field("size", &CatalogArtifact::size),
         field("sha256", &CatalogArtifact::sha256),
         field("installed_sha256", &CatalogArtifact::installed_sha256),
         field("format", &CatalogArtifact::format)}};
    return d;
  }
};
template <>
struct RecordTraits<Product> {
  static const RecordDef<Product>& def() {
    static const RecordDef<Product> d{
        "Product",
        {field("version", &Product::version), field("base_url", &Product::base_url),
         field("targets", &Product::targets)}};
    return d;
  }
};
template <>
struct RecordTraits<Catalog> {
  static const RecordDef<Catalog>& def() {
    static const RecordDef<Catalog> d{
        "Catalog",
        {field("schema_version", &Catalog::schema_version),
         field("postgresql", &Catalog::postgresql), field("clickhouse", &Catalog::clickhouse)}};
    return d;
  }
};
}  // namespace nolt_local::json

namespace nolt_local {

std::string_view to_string(ArtifactFormat format) {
  static constexpr std::string_view kNames[] = {"executable", "tar-gz-clickhouse", "tar-gz-tree"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(ArtifactFormat::tar_gz_tree) + 1);
  return nolt::enum_name(format, kNames, "executable");
}

ArtifactPlatform current_platform() {
  return "linux-x86_64";
}

Result<ArtifactPair> decode_catalog(std::string_view text, ArtifactPlatform platform) {
  auto catalog = json::read_record<Catalog>(text);
  if (!catalog)
    return std::unexpected(std::move(catalog).error().context("parse artifact catalog"));
  if (catalog->schema_version != 1) return nolt::fail("unsupported artifact catalog schema");
  ResolvedArtifact pg =
      NOLT_TRY(resolve_product_artifact("postgresql", std::move(catalog->postgresql), platform));
  ResolvedArtifact ch =
      NOLT_TRY(resolve_product_artifact("clickhouse", std::move(catalog->clickhouse), platform));
  return ArtifactPair{std::move(pg), std::move(ch)};
}

Result<ArtifactPair> load_artifact_catalog(ArtifactPlatform platform) {
  return decode_catalog(embedded_artifact_catalog(), platform);
}

Result<void> require_frozen_catalog(const ArtifactPair& catalog) {
  auto placeholder = [](std::string_view digest) {
    return digest.find_first_not_of('0') == std::string_view::npos;
  };
  const auto& ch_installed = catalog.clickhouse.installed_sha256;
  if (placeholder(catalog.postgresql.sha256) || placeholder(catalog.clickhouse.sha256) ||
      (ch_installed && placeholder(*ch_installed))) {
    return nolt::fail("{}", kCatalogNotFrozen);
  }
  return {};
}

}  // namespace nolt_local
