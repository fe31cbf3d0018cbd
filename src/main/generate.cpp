#include "main/generate.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "models/types.hpp"
#include "photos/pass.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/terminal.hpp"

namespace kv::app {
namespace {

// Shows listing progress in place on standard error while it is a terminal.
class ListingProgress {
 public:
  // With standard error sent to a file or pipe m_active stays false, so no carriage returns or
  // erase codes end up there.
  explicit ListingProgress(bool wanted) : m_active(wanted && platform::IsTerminal(STDERR_FILENO)) {}
  ListingProgress(const ListingProgress&) = delete;
  ListingProgress& operator=(const ListingProgress&) = delete;
  ~ListingProgress() { clear(); }

  // An inactive object hands out an empty callback. An active one captures this, so the object
  // must outlive the listing that calls back into it.
  cos::ListProgress callback() {
    if (!m_active) return {};
    return [this](int pages, std::size_t objects) {
      // Pending stdout text goes out first, so earlier messages do not land in the middle of the
      // progress line.
      std::fflush(stdout);
      fmt::print(stderr, "\r\033[K📥 正在读取对象列表: 已读取 {} 页, {} 个对象", pages, objects);
      std::fflush(stderr);
      m_shown = true;
    };
  }

  // m_shown lets this run twice: BuildCatalogue calls it explicitly and the destructor calls it
  // again, but the line is erased only if something was drawn since.
  void clear() {
    if (m_shown) {
      fmt::print(stderr, "\r\033[K");
      std::fflush(stderr);
      m_shown = false;
    }
  }

 private:
  bool m_active;
  bool m_shown = false;
};

// A Stat that fails does not count as missing; the answer is true only when the lookup worked and
// found nothing.
bool catalogueMissing() {
  auto st = platform::Stat(models::kCataloguePath);
  return st && !st->has_value();
}

// Replaces data/list.json in one rename: readers never meet a half-written catalogue, and a
// failed build leaves the previous one whole. Records are read out one at a time into the same
// record, so writing holds no second copy of the catalogue.
Status writeCatalogue(const cos::FileInfoList& files) {
  KV_TRY_ASSIGN(platform::AtomicFile file,
                platform::AtomicFile::Create(models::kCataloguePath, 0644));
  models::CatalogueWriter writer(file);
  models::FileInfo record;
  for (std::size_t i = 0; i < files.size(); ++i) {
    files.Read(i, record);
    KV_TRY(writer.Add(record));
  }
  // Finish completes the text before Commit puts it in place. An error from Add or Finish returns
  // early and skips Commit, so the previous catalogue stays.
  KV_TRY(writer.Finish());
  return file.Commit();
}

// The URL of the catalogue's first picture; "" when it holds none.
std::string firstPictureURL(const cos::FileInfoList& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files.Type(i).rfind("image/", 0) == 0) return files[i].URL;
  }
  return {};
}

}  // namespace

void warnIfBucketLooksPrivate(const config::Config& cfg, const std::string& pictureURL) {
  if (cfg.PrivateBucket || pictureURL.empty()) return;
  std::fflush(stdout);
  auto status = cos::AnonymousReadStatus(pictureURL);
  if (!status || *status != 403) return;
  fmt::print(
      "⚠️  图片拒绝匿名访问 (403)，存储桶可能是私有读："
      "请在 {} 中设置 private_bucket = true，否则图库中的图片无法显示\n",
      config::kConfigPath);
}

CatalogueBuild BuildCatalogue(BuildVariant variant) {
  const bool command = variant == BuildVariant::kCommand;
  auto failed = [](Error error, int exitStatus = 1) {
    return CatalogueBuild{std::move(error), exitStatus};
  };

  auto cfg = config::LoadConfig();
  if (!cfg) {
    Error error = Wrap(cfg.error(), "加载配置失败");
    if (!command) return failed(std::move(error));
    fmt::print("{}\n", error.message);
    bool created = false;
    if (auto gen = config::GenerateDefaultConfig(&created); !gen) {
      fmt::print("生成默认配置失败: {}\n", gen.error().message);
      return failed(Wrap(gen.error(), "生成默认配置失败"));
    }
    if (created) fmt::print("✅ 已生成默认配置文件: {}\n", config::kConfigPath);
    fmt::print("请编辑配置文件后重新运行程序\n");
    return failed(std::move(error), 0);
  }

  if (cfg->TestMode) {
    if (command) {
      fmt::print("🧪 测试模式：跳过COS连接，使用现有数据文件\n");
      if (auto ok = platform::MakeDirs(models::kCatalogueDir); !ok) {
        fmt::print("创建数据目录 {} 失败: {}\n", models::kCatalogueDir, ok.error().message);
        return failed(Wrap(ok.error(), "创建数据目录失败"));
      }
    } else {
      fmt::print("🧪 测试模式：跳过COS连接\n");
    }
    if (catalogueMissing()) {
      if (command) {
        fmt::print("❌ 测试模式失败：找不到数据文件 {}\n", models::kCataloguePath);
        fmt::print("请先创建 {} 文件或关闭测试模式\n", models::kCataloguePath);
      }
      return failed(Error{fmt::format("测试模式：找不到数据文件 {}", models::kCataloguePath)});
    }
    fmt::print("✅ 测试模式：使用现有数据文件 {}\n", models::kCataloguePath);
    return {};
  }

  if (cfg->CheckConnection) {
    if (command) {
      fmt::print("🔍 检查COS连接状态...\n");
      std::fflush(stdout);
    }
    if (auto ok = cos::TestConnectionMode(*cfg); !ok) {
      if (command) {
        fmt::print("❌ COS连接检查失败: {}\n", ok.error().message);
        fmt::print("💡 提示: 请检查配置文件中的COS凭据是否正确\n");
      }
      return failed(Wrap(ok.error(), "COS连接检查失败"));
    }
  }

  cos::Client client = cos::CreateClient(*cfg);
  fmt::print("🔗 正在连接腾讯云COS生成图片列表...\n");
  if (!command) platform::Log("开始生成图片列表");
  // Progress is for a person watching; the service's output is a log.
  ListingProgress progress(command);
  auto files = cos::ListAllObjects(client, *cfg, progress.callback());
  progress.clear();
  if (!files) {
    if (command) {
      fmt::print("❌ 遍历 COS 对象失败: {}\n", files.error().message);
      fmt::print("💡 提示: 请检查配置文件中的COS凭据是否正确，或启用测试模式\n");
    }
    return failed(Wrap(files.error(), "遍历COS对象失败"));
  }
  if (auto ok = platform::MakeDirs(models::kCatalogueDir); !ok) {
    if (command) {
      fmt::print("创建数据目录 {} 失败: {}\n", models::kCatalogueDir, ok.error().message);
    }
    return failed(Wrap(ok.error(), "创建数据目录失败"));
  }
  if (auto ok = writeCatalogue(*files); !ok) {
    if (command) fmt::print("写入文件 {} 失败: {}\n", models::kCataloguePath, ok.error().message);
    return failed(Wrap(ok.error(), "写入文件失败"));
  }
  fmt::print("✅ 成功生成: 已将 {} 条文件信息写入 {}\n", files->size(), models::kCataloguePath);
  if (!command) platform::Log(fmt::format("成功生成 {} 条文件信息", files->size()));
  // A private bucket lists and signs fine, yet its pictures refuse the gallery's browsers: the
  // connection check also tries one picture as they would, the newest.
  if (cfg->CheckConnection) warnIfBucketLooksPrivate(*cfg, firstPictureURL(*files));
  // Pictures' heads are read by the builds someone runs or schedules, never inside the
  // daemon, whose memory and threads serve the gallery. Whatever the reading meets, the
  // catalogue is in place and the build has succeeded.
  if (command && cfg->ReadMetadata) photos::ReadCatalogueMetadata(*cfg, *files);
  return {};
}

int generateDataOnly() { return BuildCatalogue(BuildVariant::kCommand).exitStatus; }

Status generateData() {
  fmt::print("🔄 立即生成图片列表数据...\n");
  return BuildCatalogue(BuildVariant::kCommand).result;
}

Status generateDataIfNeeded() { return BuildCatalogue(BuildVariant::kService).result; }

}  // namespace kv::app
