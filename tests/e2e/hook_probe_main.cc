// Prints, one "name=value" line each, the host facts and deployment settings that
// test-only environment variables can change, after applying them the way the
// installer does at start-up. Built twice: with the build's test hooks, and with
// a gate built without them (the hook-less programs' arrangement).
//   vandry-hook-probe VOLUME   (VOLUME: a mount point the probe asks about)

#include <cstdio>
#include <optional>
#include <string>

#include "analytics/service_hosts.h"
#include "platform/console_user.h"
#include "platform/disk_images.h"
#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/net/tls_settings.h"
#include "platform/privileges.h"
#include "platform/test_hooks.h"
#include "platform/test_overrides.h"
#include "platform/timing.h"
#include "signin/foundation/kvl_deployment_settings.h"

namespace {

void Print(const char* name, const std::string& value) {
  std::printf("%s=%s\n", name, value.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2)
    return 2;
  platform::ApplyTestOverridesFromEnvironment();
  const std::string volume = argv[1];
  const std::optional<platform::UserAccount> user = platform::ConsoleUser();
  const std::optional<std::string> image = platform::DiskImageOfVolume(volume);

  Print("hooks", platform::TestHooksBuiltIn() ? "on" : "off");
  Print("root", platform::Root());
  Print("console_user", user ? user->name + ":" + user->home : "none");
  Print("administrator", platform::IsAdministrator() ? "yes" : "no");
  Print("prefix", platform::MachineWidePrefix());
  Print("time_scale", std::to_string(platform::Timing::Scale()));
  Print("image_of_volume", image.value_or("none"));
  Print("detach", platform::DetachDiskImage(volume) ? "yes" : "no");
  Print("extra_ca", platform::net::TlsSettings::ExtraCaFile());
  Print("qev_stage_host", AnalyticsFramework::ServiceHosts::HostedEvents().stage);
  Print("ingest_production_host", AnalyticsFramework::ServiceHosts::Ingest().production);
  Print("kvl_client_id", talvo::kvl::internal::GetKvlDeploymentSettings().defaultClientId);
  return 0;
}
