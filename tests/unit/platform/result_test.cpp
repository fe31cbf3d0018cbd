#include "platform/result.hpp"

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(WrapTest, PutsThePrefixInFrontAndKeepsTheKind) {
  const Error inner{"JSON数据格式无效", ErrorKind::kMalformed};
  const Error outer = Wrap(Wrap(inner, "加载目录失败"), "服务失败");
  EXPECT_EQ(outer.message, "服务失败: 加载目录失败: JSON数据格式无效");
  EXPECT_EQ(outer.kind, ErrorKind::kMalformed);
  EXPECT_EQ(Wrap(Error{"open x: No such file or directory"}, "读取失败").kind, ErrorKind::kOther);
}

}  // namespace
}  // namespace kv
