#pragma once
// Virtual-machine units: the disk image download, the QEMU runner and the
// task the process monitor spawns for every start of a VM instance.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarlod/tasks/task_set.hpp"
#include "quarloshared/hub_unit.hpp"
#include "quarloshared/migration_order.hpp"

namespace quarlod {

enum class VmImageFormat { Qcow2, Qcow2Zst };

// Attempts of one download, and the pause after failed attempt n (2^n s).
inline constexpr int kVmDownloadAttempts = 5;
// The time limit of each request: connecting, sending and reading the whole
// body, so a server that stalls mid-body fails the attempt.
inline constexpr std::chrono::milliseconds kVmDownloadRequestLimit = std::chrono::seconds(3600);

// By the URL's path (the whole text when it is no URL), letter case exact.
// Throws "Unsupported VM image format. Expected .qcow2 or .qcow2.zst".
VmImageFormat vm_image_format(std::string_view url);

// The directory below which images are kept: the shared-storage mount point
// for a unit with images_on_shared, else "/tmp/downloads-".
std::string vm_image_base_dir(const quarloshared::ClusterCfg& cfg,
                              const quarloshared::RuntimeUnit& unit);
// "{base}/images/vm/{instance name}/disk.qcow2".
std::string vm_image_file(const quarloshared::ClusterCfg& cfg,
                          const quarloshared::RuntimeUnit& unit);

// Downloads the unit's image (decompressing .zst), retrying, and returns the
// instance file's path once its SHA-256 matches. The download goes to a file
// of its own beside the instance file and replaces it by a rename only when
// verified: a guest with the old image open keeps it whole, and a failed
// download leaves it as it was. Throws vavizeduzi::Error. Each request ends
// after `request_limit` at the latest.
boost::asio::awaitable<std::string> download_vm_image(
    const quarloshared::ClusterCfg& cfg, const quarloshared::RuntimeUnit& unit,
    const quarloshared::HubUnitVirualMachine& details,
    std::chrono::milliseconds request_limit = kVmDownloadRequestLimit);

// Starts QEMU on `disk` (waiting for an incoming migration when `migrate`
// is given) and watches it until it ends or is removed. Throws for a start
// that fails.
boost::asio::awaitable<void> run_vm_unit(
    const quarloshared::ClusterCfg& cfg, const quarloshared::RuntimeUnit& unit, std::string disk,
    const quarloshared::HubUnitVirualMachine& details,
    std::optional<quarloshared::MigrateVirtualMachine> migrate);

// The body of one start: the image (the shared file in place for a migration
// target), then the runner; failures end in ExitFailure.
boost::asio::awaitable<void> vm_unit_task(
    CfgRef cfg, quarloshared::RuntimeUnit unit, quarloshared::HubUnitVirualMachine details,
    std::string name, std::optional<quarloshared::MigrateVirtualMachine> migrate);

// The process monitor's start of a Scheduled, ended or failed VM entry.
boost::asio::awaitable<void> start_vm(
    const quarloshared::RuntimeUnit& unit, quarloshared::HubUnitVirualMachine details,
    const std::optional<quarloshared::MigrateVirtualMachine>& migrate, const std::string& name,
    const std::vector<uint16_t>& ports, const CfgRef& cfg);

// "Virtual machine unit {} is set to [Running](Normal)", logged by the unpause command.
void log_vm_unpaused(const std::string& name);

}  // namespace quarlod
