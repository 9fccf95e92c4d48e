/*
 * Keeps the node's own identity and settings in one database row. Init makes a key pair, derives
 * the peer ID from it and stores both in a newly made table; the other functions work on the first
 * row they find there and fail while there is none. The private key is text in the row and bytes
 * in Cfg, and ToCfg is where reads cross that border. GetCfg lays live values for OS and device
 * name over the stored ones, while UpdateCfg returns what it was given.
 */
#include "internal/dataPlane/cfg/own_cfg.h"

#include "internal/config/config.h"
#include "internal/dataPlane/cfg/list_text.h"
#include "internal/dataPlane/cfg/store_ops.h"
#include "internal/dataPlane/cfg/tables.h"
#include "internal/database/handle.h"
#include "internal/system/platform.h"
#include "p2p-stack/core/crypto/ed25519.h"
#include "p2p-stack/core/peer/peer_id.h"
#include "p2p-stack/multiformats/multibase.h"

namespace zerla::cfg {
namespace {

namespace mf = p2p::multiformats;

// Multibase puts one character in front to name the encoding, and substr(1) cuts it off: the bytes
// 01 02 become "MAQI=" and are stored as "AQI=". DecodeKey puts the same character back, so the
// two must change together.
std::string EncodeKey(base::ByteSpan key) {
  // Without the multibase prefix: the column holds plain padded standard base64.
  return mf::MultibaseEncode(mf::Encoding::kBase64Pad, key).substr(1);
}

// The multibase decoder picks the alphabet from the first character, so the prefix that EncodeKey
// removed has to be added before the call.
base::Result<base::Bytes> DecodeKey(std::string_view text) {
  auto decoded = mf::MultibaseDecode(std::string(1, static_cast<char>(mf::Encoding::kBase64Pad)) +
                                     std::string(text));
  if (!decoded) return std::unexpected(decoded.error());
  return std::move(decoded->data);
}

// The key is decoded first because it is the one step that can fail: a row with an unreadable key
// gives no configuration at all, not one with an empty key.
base::Result<Cfg> ToCfg(const CfgDB& row) {
  auto key = DecodeKey(row.PrivateKey);
  if (!key) return std::unexpected(key.error());
  return Cfg{.Iface = row.Iface,
             .IpAddr = row.IpAddr,
             .DeviceName = row.DeviceName,
             .OS = row.OS,
             .Id = row.Id,
             .PrivateKey = std::move(*key),
             .LAN = row.LAN,
             .ExitNode = row.ExitNode,
             .RouteToExit = row.RouteToExit,
             .DNS = row.DNS,
             .SiteName = row.SiteName,
             .Auth = row.Auth,
             .AuthTimeout = row.AuthTimeout};
}

// The default identity of a new node.
struct Identity {
  // Text form of the peer ID that belongs to `key`; the two must be stored together.
  std::string id;
  base::Bytes key;  // serialised
};
base::Result<Identity> NewIdentity() {
  auto pair = p2p::crypto::GenerateEd25519Key(p2p::crypto::SecureRandom);
  if (!pair) return std::unexpected(pair.error());
  auto id = p2p::peer::IDFromPrivateKey(*pair->priv);
  if (!id) return std::unexpected(id.error());
  auto key = p2p::crypto::MarshalPrivateKey(*pair->priv);
  if (!key) return std::unexpected(key.error());
  return Identity{.id = id->String(), .key = std::move(*key)};
}

}  // namespace

base::Result<Cfg> Init(std::string_view iface) {
  // Made before the table is touched, so a failure to generate the key leaves the previous
  // configuration in place.
  auto identity = NewIdentity();
  if (!identity) return std::unexpected(identity.error());
  auto db = database::Database();
  (void)db->DropTable<CfgDB>();
  // The table has to exist again before the insert. The insert's error is the one handed to the
  // caller, also when a read-only database has already refused the drop.
  Migrate<CfgDB>(*db);
  CfgDB row{
      .Iface = std::string(iface), .Id = identity->id, .PrivateKey = EncodeKey(identity->key)};
  if (auto stored = db->Create(row); !stored) return std::unexpected(stored.error());
  return Cfg{.Iface = row.Iface, .Id = row.Id, .PrivateKey = std::move(identity->key)};
}

base::Result<Cfg> GetCfg() {
  auto db = database::Database();
  Migrate<CfgDB>(*db);
  // Migrate ran first so that the table is there on a new database, and an absent configuration
  // shows up as a missing row.
  auto row = db->First<CfgDB>();
  if (!row) return std::unexpected(row.error());
  auto cfg = ToCfg(*row);
  if (!cfg) return cfg;
  // These two replace the stored texts in the returned copy alone; the row is not written.
  cfg->OS = system::GetOS().text;
  cfg->DeviceName = config::RuntimeConfig().HostName;
  return cfg;
}

base::Result<Cfg> UpdateCfg(const Node& node) {
  auto db = database::Database();
  auto row = db->First<CfgDB>();
  if (!row) return std::unexpected(row.error());
  const std::string lan = JoinList(node.LAN);
  // The row is matched by its own stored ID. The ID in `node` is not looked at, so a caller cannot
  // rename the node this way.
  auto updated = UpdateInOrder<CfgDB>(*db, "id = ?", {row->Id},
                                      {{"ip_addr", node.IpAddr},
                                       {"device_name", node.DeviceName},
                                       {"os", node.OS},
                                       {"lan", lan},
                                       {"exit_node", node.ExitNode},
                                       {"route_to_exit", node.RouteToExit},
                                       {"dns", node.DNS},
                                       {"site_name", node.SiteName},
                                       {"auth", node.Auth},
                                       {"auth_timeout", node.AuthTimeout}});
  if (!updated) return std::unexpected(updated.error());
  // `row` was read before the update and still has the old settings. Interface, ID and key come
  // from it, and the ten assignments below put the new values over the rest without a second read.
  auto cfg = ToCfg(*row);
  if (!cfg) return cfg;
  cfg->IpAddr = node.IpAddr;
  cfg->DeviceName = node.DeviceName;
  cfg->OS = node.OS;
  cfg->LAN = lan;
  cfg->ExitNode = node.ExitNode;
  cfg->RouteToExit = node.RouteToExit;
  cfg->DNS = node.DNS;
  cfg->SiteName = node.SiteName;
  cfg->Auth = node.Auth;
  cfg->AuthTimeout = node.AuthTimeout;
  return cfg;
}

base::Result<void> UpdateRouteToExitNode(const std::string& exit_address) {
  auto db = database::Database();
  auto row = db->First<CfgDB>();
  if (!row) return std::unexpected(row.error());
  // Touches one column, so the other settings stay. A later UpdateCfg overwrites it with its own
  // RouteToExit, even an empty one.
  auto updated = db->Update<CfgDB>("id = ?", {row->Id}, {{"route_to_exit", exit_address}});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace zerla::cfg
