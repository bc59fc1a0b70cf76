#include "quarlod/task_set.hpp"
#include "quarloshared/logger.hpp"

namespace quarlod {

void log_cluster_ip_skipped() { QLOG("ClusterIPTask skipped: cluster_ip is not configured."); }

// Placeholder until the cluster IP is followed.
Task cluster_ip_task(CfgRef cfg, boost::asio::ip::address cluster_ip) {
  QLOG("cluster_ip task waiting: not built yet");
  co_await wait_forever();
}

}  // namespace quarlod
