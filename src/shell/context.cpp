/*
 * Assembles fixed window and page settings, the parsed product version, access rules and a drawn
 * icon into one GeneratedContext. `generated_context` does the work on the calling thread;
 * `build_context_on_large_stack` runs that same function on a second thread and hands its result
 * back. A version that does not parse stops the build, and its error text reaches either caller
 * unchanged.
 */
#include "shell/context.h"

#include <pthread.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "core/identity.h"

namespace nvs::shell {

namespace {

// Forms post nowhere and no base element moves the page's addresses: neither falls back to
// default-src.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
    "img-src 'self' data: blob:; connect-src 'self' nvs://localhost; frame-src nvsext://localhost; "
    "form-action 'none'; base-uri 'none'";

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// Digits must fill the whole of `s`: from_chars reports overflow but stops quietly at a non-digit
// and accepts a minus sign, so end and sign are checked too. `out` may already be written on
// failure, as with "12x".
bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// A 16 x 16 icon: a blue rounded tile with a white snow flake.
std::vector<unsigned char> draw_icon(int n) {
  // Zero-filled, so the four corner pixels skipped below stay fully transparent.
  std::vector<unsigned char> px(static_cast<std::size_t>(n * n * 4), 0);
  auto put = [&](int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    auto* p = &px[static_cast<std::size_t>((y * n + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      bool corner = (x == 0 || x == n - 1) && (y == 0 || y == n - 1);
      if (!corner) put(x, y, 0x1f, 0x5f, 0xa8);
    }
  }
  // For n = 16 the strokes run from 3 to 12: column 8, row 8 and both diagonals. An n of 6 or less
  // gets no strokes.
  const int c = n / 2;
  for (int i = 3; i < n - 3; ++i) {
    put(c, i, 255, 255, 255);
    put(i, c, 255, 255, 255);
    put(i, i, 255, 255, 255);
    put(i, n - 1 - i, 255, 255, 255);
  }
  return px;
}

}  // namespace

Result<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The first dash splits the text: "1.2.3-rc-1" gives core "1.2.3" and pre "rc-1", while "1.2.3-"
  // is refused.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return err("invalid version: " + std::string(text));
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || !parse_int(core.substr(0, d1), v.major) ||
      !parse_int(core.substr(d1 + 1, d2 - d1 - 1), v.minor) || !parse_int(core.substr(d2 + 1), v.patch)) {
    return err("invalid version: " + std::string(text));
  }
  return v;
}

Result<GeneratedContext, std::string> generated_context(const AssetTable& assets) {
  GeneratedContext ctx;
  ctx.product_name = std::string(identity::kProductName);
  ctx.version = std::string(identity::kVersion);
  ctx.identifier = std::string(identity::kAppIdentifier);

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = ctx.product_name;
  w.width = 1280;
  w.height = 840;
  w.min_width = 900;
  w.min_height = 600;
  w.centered = true;
  ctx.windows.push_back(std::move(w));

  ctx.csp = std::string(kPolicy);
  ctx.frontend_dist = "../src";
  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

  auto semver = parse_semver(identity::kVersion);
  if (!semver) return err(std::move(semver).error());
  ctx.package.name = ctx.product_name;
  ctx.package.version = ctx.version;
  ctx.package.semver = std::move(semver).value();
  ctx.package.description = std::string(identity::kDescription);
  ctx.package.package_name = std::string(identity::kPackageName);
  ctx.package.authors = std::string(identity::kAuthors);

  ctx.access = default_access_rules();
  ctx.assets = &assets;
  ctx.icon_size = 16;
  ctx.icon_rgba = draw_icon(ctx.icon_size);
  ctx.injected_scripts = {"core", "dialog", "fs", "opener", "dialog-startup", "opener-startup"};
  return ctx;
}

Result<GeneratedContext, std::string> build_context_on_large_stack(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    std::optional<Result<GeneratedContext, std::string>> result;
  } job{&assets, std::nullopt};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result.emplace(generated_context(*j->assets));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno; no thread exists then, so
  // there is nothing to join.
  if (rc != 0) return err("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)));
  // The thread writes into `job` on this stack frame, so the join must come before the result is
  // read and before returning.
  pthread_join(th, nullptr);
  if (!job.result) return err(std::string("the generated context failed while being created"));
  return std::move(*job.result);
}

}  // namespace nvs::shell
