// The mesh-map slots that keep a map in memory, for a node API without a mesh.

#include "quarlod/node_api/node_api_deps.hpp"

#include <memory>
#include <optional>

#include "quarloshared/async_sync.hpp"

namespace quarlod {

namespace asio = boost::asio;

namespace {

struct HeldMeshMap {
  quarloshared::AsyncMutex mu;
  std::optional<quarloshared::MeshMap> map;
};

// Coroutines of their own with the holder as a parameter: a slot copied or
// replaced while one runs leaves the holder alive.
asio::awaitable<void> keep_mesh_map(std::shared_ptr<HeldMeshMap> h, quarloshared::MeshMap map) {
  auto g = co_await h->mu.lock();
  h->map = std::move(map);
}

asio::awaitable<bool> mesh_map_held(std::shared_ptr<HeldMeshMap> h) {
  auto g = co_await h->mu.lock();
  co_return h->map.has_value();
}

}  // namespace

MeshMapSlots mesh_map_kept_in_memory() {
  auto held = std::make_shared<HeldMeshMap>();
  MeshMapSlots slots;
  slots.store = [held](quarloshared::MeshMap map, CfgRef) {
    return keep_mesh_map(held, std::move(map));
  };
  slots.available = [held] { return mesh_map_held(held); };
  return slots;
}

}  // namespace quarlod
