// The `driver` command: runs the driver-management service with a configuration file.
#include <CLI/CLI.hpp>

#include "internal/app.h"
#include "logger/logger.h"
#include "logger/plain.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that only Run's wait receives the stop signals.
  internal::BlockStopSignals();
  base::Context ctx = logger::NewTagContext(base::Context::Background(), "__main__");
  logger::SetVersion(internal::kVersion);

  CLI::App cli{"Qelvar平台驱动管理服务", "driver"};
  std::string conf = "./configs/config.yaml";
  cli.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->capture_default_str();
  cli.set_version_flag("-v,--version", std::string("driver version ") + internal::kVersion);
  CLI11_PARSE(cli, argc, argv);

  errors::Error err = internal::Run(ctx, [&] {
    return internal::Init(
        ctx, {internal::SetConfigFile(conf), internal::SetVersion(internal::kVersion)});
  });
  if (err) {
    logger::PrintPlain(err.Text());
    logger::WithContext(ctx).Errorf("{}", err.Text());
  }
  return internal::StartFailureStatus(err);
}
