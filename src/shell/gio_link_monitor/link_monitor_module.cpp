// A GIO network monitor for the station's browser engine. The engine's
// online flag (the page's navigator.onLine and its online/offline events)
// comes from GIO's default monitor, which on Linux calls the network
// available only with a default route; a line network without a gateway, or
// a machine whose server runs beside the station, would then never count as
// online. This monitor calls the network available whenever an interface is
// usable (see platform/link_state.hpp) and tells of every change, so the
// engine's events still come when a cable is pulled or put back. GIO's own
// base class for monitors is not public, so this one implements the
// interface itself.
//
// Loaded by GIO from the folder that the program names in
// GIO_EXTRA_MODULES before the engine starts its processes.
#include <gio/gio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/link_state.hpp"

extern "C" {

struct StationLinkMonitor {
  GObject parent;
  GSocket* netlink;
  GSource* source;
  gboolean usable;
};

struct StationLinkMonitorClass {
  GObjectClass parent_class;
};

static GType station_link_monitor_get_type();
static void station_link_monitor_initable_iface_init(GInitableIface* iface);
static void station_link_monitor_iface_init(GNetworkMonitorInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(StationLinkMonitor, station_link_monitor, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_INITABLE, station_link_monitor_initable_iface_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(G_TYPE_NETWORK_MONITOR, station_link_monitor_iface_init))

}  // extern "C"

namespace {

enum { kPropAvailable = 1, kPropMetered, kPropConnectivity };

StationLinkMonitor* as_monitor(gpointer object) { return reinterpret_cast<StationLinkMonitor*>(object); }

bool usable_now() { return station::platform::network_usable(station::platform::machine_interfaces()); }

// Tells of a change the way GIO's own monitors do: the property first,
// then network-changed with the new state.
void look_again(StationLinkMonitor* monitor) {
  gboolean usable = usable_now() ? TRUE : FALSE;
  if (usable == monitor->usable) return;
  monitor->usable = usable;
  g_object_notify(G_OBJECT(monitor), "network-available");
  g_object_notify(G_OBJECT(monitor), "connectivity");
  g_signal_emit_by_name(monitor, "network-changed", usable);
}

// Any message about links or addresses leads to a fresh look at all of
// them; the messages themselves are only drained.
gboolean on_netlink(GSocket* socket, GIOCondition condition, gpointer data) {
  auto* monitor = as_monitor(data);
  if (condition & (G_IO_ERR | G_IO_HUP)) {
    g_clear_pointer(&monitor->source, g_source_unref);
    return G_SOURCE_REMOVE;
  }
  char buffer[8192];
  while (g_socket_receive_with_blocking(socket, buffer, sizeof buffer, FALSE, nullptr, nullptr) > 0) {
  }
  look_again(monitor);
  return G_SOURCE_CONTINUE;
}

GSocket* open_netlink(GError** error) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "netlink socket: %s", g_strerror(errno));
    return nullptr;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "netlink bind: %s", g_strerror(errno));
    ::close(fd);
    return nullptr;
  }
  GSocket* socket = g_socket_new_from_fd(fd, error);
  if (!socket) ::close(fd);
  return socket;
}

}  // namespace

extern "C" {

static gboolean station_link_monitor_initable_init(GInitable* initable, GCancellable*, GError** error) {
  auto* monitor = as_monitor(initable);
  monitor->netlink = open_netlink(error);
  if (!monitor->netlink) return FALSE;
  monitor->usable = usable_now() ? TRUE : FALSE;
  monitor->source = g_socket_create_source(monitor->netlink, GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP), nullptr);
  g_source_set_callback(monitor->source, G_SOURCE_FUNC(on_netlink), monitor, nullptr);
  g_source_attach(monitor->source, g_main_context_get_thread_default());
  return TRUE;
}

static void station_link_monitor_initable_iface_init(GInitableIface* iface) { iface->init = station_link_monitor_initable_init; }

// Whether a host can be reached is only known by trying; without a usable
// network nothing can be.
static gboolean station_link_monitor_can_reach(GNetworkMonitor* monitor, GSocketConnectable*, GCancellable*, GError** error) {
  if (as_monitor(monitor)->usable) return TRUE;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, "no usable network interface");
  return FALSE;
}

static void station_link_monitor_iface_init(GNetworkMonitorInterface* iface) { iface->can_reach = station_link_monitor_can_reach; }

static void station_link_monitor_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* monitor = as_monitor(object);
  switch (id) {
    case kPropAvailable:
      g_value_set_boolean(value, monitor->usable);
      break;
    case kPropMetered:
      g_value_set_boolean(value, FALSE);
      break;
    case kPropConnectivity:
      g_value_set_enum(value, monitor->usable ? G_NETWORK_CONNECTIVITY_FULL : G_NETWORK_CONNECTIVITY_LOCAL);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void station_link_monitor_init(StationLinkMonitor* monitor) { monitor->usable = FALSE; }

static void station_link_monitor_finalize(GObject* object) {
  auto* monitor = as_monitor(object);
  if (monitor->source) {
    g_source_destroy(monitor->source);
    g_clear_pointer(&monitor->source, g_source_unref);
  }
  g_clear_object(&monitor->netlink);
  G_OBJECT_CLASS(station_link_monitor_parent_class)->finalize(object);
}

static void station_link_monitor_class_init(StationLinkMonitorClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->finalize = station_link_monitor_finalize;
  object->get_property = station_link_monitor_get_property;
  g_object_class_override_property(object, kPropAvailable, "network-available");
  g_object_class_override_property(object, kPropMetered, "network-metered");
  g_object_class_override_property(object, kPropConnectivity, "connectivity");
}

static void station_link_monitor_class_finalize(StationLinkMonitorClass*) {}

G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  station_link_monitor_register_type(G_TYPE_MODULE(module));
  // Held for the life of the process: the engine keeps its monitor.
  g_type_module_use(G_TYPE_MODULE(module));
  g_io_extension_point_implement(G_NETWORK_MONITOR_EXTENSION_POINT_NAME, station_link_monitor_get_type(), "station-link",
                                 100);
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}

G_MODULE_EXPORT char** g_io_module_query() {
  char* names[] = {const_cast<char*>(G_NETWORK_MONITOR_EXTENSION_POINT_NAME), nullptr};
  return g_strdupv(names);
}

}  // extern "C"
