/*
 * Binds eight numbered entries to functions that return a Status and then runs the menu; entries
 * are added before RunWithExitChoice, because that call keeps control until the user leaves.
 */
#include "main/menu_mode.hpp"

#include "main/generate.hpp"
#include "main/menus.hpp"
#include "main/service.hpp"
#include "menu/menu.hpp"

namespace kv::app {

void runMenuMode() {
  menu::MenuManager m = menu::NewMenuManager();
  m.AddOption(1, "立即生成", "", generateData);
  m.AddOption(2, "配置管理", "", manageConfig);
  m.AddOption(3, "启动服务", "", startService);
  m.AddOption(4, "停止服务", "", stopService);
  m.AddOption(5, "重启服务", "", restartService);
  m.AddOption(6, "定时管理", "", setupScheduledTasks);
  m.AddOption(7, "自启管理", "", setupAutoStart);
  m.AddOption(8, "服务状态", "", showServiceStatus);
  m.RunWithExitChoice();
}

}  // namespace kv::app
