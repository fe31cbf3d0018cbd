#pragma once

#include <string>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kv::app {

// Who a catalogue build reports to: the user at a terminal (every step and failure printed,
// with hints), or the service (short lines, failures returned, start and result logged).
enum class BuildVariant { kCommand, kService };

// How a catalogue build ended. `result` is empty when data/list.json is in place (written, or
// present in test mode); otherwise its error names the failed step ("加载配置失败: ...",
// "COS连接检查失败: ...", "测试模式：找不到数据文件 data/list.json", "遍历COS对象失败: ...",
// "创建数据目录失败: ...", "写入文件失败: ..."). `exitStatus` is what the generate-data command
// ends with: 0 on success and after the default configuration was written in place of a
// configuration that did not load, else 1.
struct CatalogueBuild {
  Status result;
  int exitStatus = 0;
};

// The one catalogue build: loads the configuration, tests the connection when asked, lists
// the bucket and writes data/list.json (in test mode only checks that it exists). The
// command variant writes the default configuration when none loads, and afterwards, with
// read_metadata, reads the heads of new pictures into data/pictures.db; that reading never
// changes the build's result.
CatalogueBuild BuildCatalogue(BuildVariant variant);

// Warns, saying to set private_bucket = true, when an unsigned read of the picture at
// `pictureURL` is refused (403) while private_bucket is false: the gallery's browsers would
// meet the same refusal for every picture. Asks nothing when private_bucket is true or there
// is no picture; any other answer, or none, prints nothing.
void warnIfBucketLooksPrivate(const config::Config& cfg, const std::string& pictureURL);

// The `generate-data` command: the command build; gives the process's exit status.
int generateDataOnly();

// Menu entry "立即生成": prints its heading and runs the command build; the build's error
// when it did not leave a catalogue in place (its lines already printed).
Status generateData();

// The daemon's build of a missing catalogue: the service build's result.
Status generateDataIfNeeded();

}  // namespace kv::app
