#include "testbed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "bus.h"
#include "device.h"
#include "usbfs.h"

namespace camsim {

using nlohmann::json;

namespace {

constexpr const char* controller_path = "/devices/pci0000:00/0000:00:14.0/usb1";

}  // namespace

// One device node and the umockdev objects that serve it: a camera's connection (a re-plug
// makes a new one; the old one stays to answer its clients ENODEV), or a hub.
struct Node {
    Testbed* tb = nullptr;
    std::unique_ptr<Device> dev;  // none for a hub
    UMockdevIoctlBase* handler = nullptr;
    std::string path;     // /dev/bus/usb/001/NNN
    std::string syspath;  // /devices/.../usb1/1-1
    std::string pty;
    int devnum = 0;
    int master = -1, slave = -1;
    pid_t guard = -1;
    int lifeline = -1;
    bool writable = true;
    bool removed = false;  // the "remove" uevent was sent
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
};

struct Testbed {
    Trace* trace = nullptr;
    UMockdevTestbed* tb = nullptr;
    std::string root;  // the testbed's root folder (UMOCKDEV_DIR)
    Bus bus;
    std::vector<Scenario> scenarios;
    std::vector<DeviceModel> models;
    std::vector<std::unique_ptr<Node>> nodes;  // hubs and cameras, in the order they appeared
    int next_devnum = 2;                       // 1 is the root hub's
    int next_index = 0;
    uint64_t seqnum = 1;

    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable clients_cv;  // a client went (see on_client_gone)
    std::thread clock;
    int64_t clock_deadline = -1;  // what the clock thread sleeps until; -1: until notified
    bool stopping = false;
    bool finished = false;
    std::string failure;
};

std::string sysfs_path_of_port(const std::string& port) {
    std::string path = controller_path;
    for (size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
        path += '/';
        path.append(port, 0, dot);
    }
    path += '/';
    return path + port;
}

namespace {

// libudev's hash of a property value for its monitors' socket filters (MurmurHash2, as
// udevd and umockdev's uevent sender compute it).
uint32_t string_hash32(const std::string& str) {
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    size_t len = str.size();
    uint32_t h = uint32_t(len);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(str.data());
    while (len >= 4) {
        uint32_t k = 0;
        std::memcpy(&k, data, sizeof k);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
        data += 4;
        len -= 4;
    }
    switch (len) {
    case 3:
        h ^= uint32_t(data[2]) << 16;
        [[fallthrough]];
    case 2:
        h ^= uint32_t(data[1]) << 8;
        [[fallthrough]];
    case 1:
        h ^= data[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

}  // namespace

std::vector<uint8_t> uevent_message(const std::string& action, const std::string& devpath, const std::string& subsystem,
                                    const std::string& devtype, const std::vector<std::string>& properties,
                                    uint64_t seqnum) {
    std::string props;
    for (const std::string& p :
         {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem, "SEQNUM=" + std::to_string(seqnum)})
        props += p + '\0';
    for (const std::string& p : properties) props += p + '\0';
    // struct udev_monitor_netlink_header: "libudev\0", magic, header size, properties offset
    // and length, subsystem and devtype hashes, tag bloom filter (not used).
    uint32_t h[8] = {htonl(0xfeedcafe),
                     40,
                     40,
                     uint32_t(props.size()),
                     htonl(string_hash32(subsystem)),
                     htonl(string_hash32(devtype)),
                     0,
                     0};
    std::vector<uint8_t> msg(8 + sizeof h + props.size());
    std::memcpy(msg.data(), "libudev", 8);
    std::memcpy(msg.data() + 8, h, sizeof h);
    std::memcpy(msg.data() + 8 + sizeof h, props.data(), props.size());
    return msg;
}

namespace {

// umockdev_testbed_uevent() cannot be used: it looks the device up with libudev in this
// process, which runs without the preload and so cannot see the testbed. The preload gives
// each udev monitor of the command a socket $UMOCKDEV_DIR/eventN; the message goes to each.
// Returns how many monitors it reached.
int send_uevent(const std::string& root, const std::vector<uint8_t>& msg) {
    glob_t gl;
    const std::string pattern = root + "/event[0-9]*";
    int sent = 0;
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &gl) != 0) return 0;
    for (size_t i = 0; i < gl.gl_pathc; ++i) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, gl.gl_pathv[i], sizeof addr.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size())) ++sent;
        } else if (errno == ECONNREFUSED) {
            unlink(gl.gl_pathv[i]);  // a monitor that was closed
        }
        close(fd);
    }
    globfree(&gl);
    return sent;
}

std::string three(int n) {
    char b[8];
    std::snprintf(b, sizeof b, "%03d", n);
    return b;
}

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// The udev properties of a USB device node, as the uevent file and the uevents carry them.
std::vector<std::string> device_properties(const Node& n, uint16_t vid, uint16_t pid, uint16_t bcd) {
    char product[32];
    std::snprintf(product, sizeof product, "%x/%x/%x", vid, pid, bcd);
    return {"DEVNAME=" + n.path,
            "DEVTYPE=usb_device",
            "DRIVER=usb",
            "BUSNUM=001",
            "DEVNUM=" + three(n.devnum),
            std::string("PRODUCT=") + product,
            "MAJOR=189",
            "MINOR=" + std::to_string(n.devnum - 1)};
}

void emit_uevent(Testbed& t, Node& n, const char* action, uint16_t vid, uint16_t pid, uint16_t bcd) {
    const auto msg =
        uevent_message(action, n.syspath, "usb", "usb_device", device_properties(n, vid, pid, bcd), t.seqnum++);
    const int listeners = send_uevent(t.root, msg);
    if (n.dev)
        device_emit(*n.dev, "uevent",
                    {{"action", action}, {"node", n.path}, {"devnum", n.devnum}, {"listeners", listeners}});
}

std::string sysfs_record(const Node& n, const DeviceModel& m, int speed, const std::string& port,
                         const std::vector<std::string>& strings) {
    std::string r = "P: " + n.syspath + "\n";
    r += "N: " + n.path.substr(5) + "\n";
    const uint16_t bcd = get16(&m.device_descriptor[12]);
    for (const std::string& p : device_properties(n, m.vid, m.pid, bcd))
        if (p.rfind("MAJOR", 0) && p.rfind("MINOR", 0)) r += "E: " + p + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "A: busnum=1\nA: devnum=" + std::to_string(n.devnum) + "\nA: devpath=" + port.substr(2) + "\n";
    r += "A: bConfigurationValue=" + std::to_string(m.configuration_value) + "\n";
    r += "A: bNumConfigurations=1\n";
    r += "A: bNumInterfaces=" + std::to_string(m.interfaces.size()) + "\n";
    r += "A: bDeviceClass=" + hex4(m.device_descriptor[4]).substr(2) + "\n";
    r += "A: speed=" + std::to_string(speed) + "\n";
    r += "A: idVendor=" + hex4(m.vid) + "\nA: idProduct=" + hex4(m.pid) + "\n";
    r += "A: bcdDevice=" + hex4(bcd) + "\n";
    if (strings.size() == 3)
        r += "A: manufacturer=" + strings[0] + "\nA: product=" + strings[1] + "\nA: serial=" + strings[2] + "\n";
    r += "H: descriptors=" + to_hex(m.device_descriptor) + to_hex(m.config_descriptor) + "\n";
    return r;
}

// A high-speed hub (single TT) with one interrupt endpoint, as the records of the ports in
// front of a camera behind it: libusb finds a device's parent (libusb_get_parent,
// libusb_get_port_numbers) by its sysfs name, 1-1 for 1-1.3.
DeviceModel hub_model() {
    DeviceModel m;
    m.device_descriptor = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x3f,
                           0x1b, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
    m.config_descriptor = {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00, 0x00,
                           0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0c};
    m.vid = 0x1b3f;
    m.pid = 0x0101;
    m.configuration_value = 1;
    m.interfaces.resize(1);
    return m;
}

// Closes every descriptor from 3 up but `keep_a` and `keep_b`, in a child
// just forked (only async-signal-safe calls).
void close_inherited_descriptors(int keep_a, int keep_b) {
    const auto low = static_cast<unsigned>(std::min(keep_a, keep_b));
    const auto high = static_cast<unsigned>(std::max(keep_a, keep_b));
    if (low > 3) close_range(3, low - 1, 0);
    if (high > low + 1) close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
}

// A pty slave stands in for the usbfs node, so that poll() on it means something (see
// sync_node). A guard process makes the pty the controlling terminal of a session of its
// own: a client that is a session leader would otherwise acquire it on open and be killed
// by SIGHUP when the camera is unplugged.
bool make_pty(Node& n, std::string* slave_path, std::string* error) {
    n.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (n.master < 0 || grantpt(n.master) != 0 || unlockpt(n.master) != 0) {
        *error = std::string("cannot create a pty: ") + std::strerror(errno);
        return false;
    }
    const char* name = ptsname(n.master);
    if (!name) {
        *error = "ptsname failed";
        return false;
    }
    *slave_path = name;
    n.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (n.slave < 0) {
        *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    termios t;
    if (tcgetattr(n.slave, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(n.slave, TCSANOW, &t);
    }
    int sync[2], life[2];
    if (pipe2(sync, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Keep only the two pipe ends of this guard. Everything else camsim
        // had open is inherited, among it the pty masters of the devices made
        // before this one: a guard holding another device's master keeps that
        // pty from hanging up when the device is unplugged, and its client
        // would never see the device go.
        close_inherited_descriptors(sync[1], life[0]);
        setsid();
        const int fd = open(name, O_RDWR);  // no O_NOCTTY: this session takes the tty
        const char okb = fd >= 0 ? 1 : 0;
        (void)!write(sync[1], &okb, 1);
        char b;
        while (read(life[0], &b, 1) > 0) {
        }
        _exit(0);
    }
    close(sync[1]);
    close(life[0]);
    char okb = 0;
    (void)!read(sync[0], &okb, 1);
    close(sync[0]);
    n.guard = pid;
    n.lifeline = life[1];
    if (!okb) {
        *error = "the pty guard could not open the slave";
        return false;
    }
    tcflow(n.slave, TCOOFF);
    n.writable = false;
    return true;
}

// Whether the node polls writable: exactly while a completed URB waits to be reaped. libusb
// polls usbfs descriptors for POLLOUT and reaps until EAGAIN, so a node that is always ready
// would make it spin. A device that left the bus gets its node hung up: closing the master
// makes the client's descriptor poll POLLERR|POLLHUP, which libusb takes for the device's
// removal (it then runs its disconnect path, hotplug "left" included), and the "remove"
// uevent tells the command's udev monitors. Its sysfs record stays until a re-plug replaces
// it (see plug_in).
void sync_node(Node& n) {
    if (!n.dev) return;
    Device& d = *n.dev;
    Testbed& t = *n.tb;
    bus_reserve(t.bus, d.index, device_periodic_bytes(d));
    if (d.gone && n.master >= 0) {
        n.writable = true;
        close(n.master);
        n.master = -1;
    }
    if (d.gone && !n.removed) {
        n.removed = true;
        emit_uevent(t, n, "remove", d.model.vid, d.model.pid, get16(&d.model.device_descriptor[12]));
    }
    const bool want = bus_has_completed(t.bus, d.index);
    if (want == n.writable || n.slave < 0) return;
    if (tcflow(n.slave, want ? TCOON : TCOOFF) == 0 || d.gone) n.writable = want;
}

bool plug_in(Testbed& t, int slot, Device* previous, std::string* error);

void sync_all(Testbed& t) {
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        Node& n = *t.nodes[i];
        sync_node(n);
        if (n.dev && n.dev->replug_wanted && !n.dev->timeline_moved) {
            std::string error;
            if (!plug_in(t, n.dev->slot, n.dev.get(), &error) && t.failure.empty()) t.failure = "replug: " + error;
        }
    }
}

int64_t next_due(const Testbed& t) {
    int64_t next = -1;
    for (const auto& n : t.nodes) {
        const int64_t d = n->dev ? device_next_due(*n->dev) : -1;
        if (d >= 0 && (next < 0 || d < next)) next = d;
    }
    return next;
}

// Wakes the clock thread only when something is due earlier than it planned to wake.
void wake_clock(Testbed& t) {
    const int64_t next = next_due(t);
    if (next >= 0 && (t.clock_deadline < 0 || next < t.clock_deadline)) {
        t.clock_deadline = next;
        t.cv.notify_all();
    }
}

void tick(Testbed& t, int64_t now) {
    for (const std::unique_ptr<Node>& n : t.nodes)
        if (n->dev) device_tick(*n->dev, now);
    sync_all(t);
}

void clock_main(Testbed* t) {
    std::unique_lock<std::mutex> lk(t->mu);
    while (!t->stopping) {
        tick(*t, now_ns());
        const int64_t next = next_due(*t);
        t->clock_deadline = next;
        if (next < 0)
            t->cv.wait(lk);
        else
            t->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
    }
}

Client* client_of(Node& n, UMockdevIoctlClient* obj);

gboolean handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& n = *static_cast<Node*>(user);
    Testbed& t = *n.tb;
    std::lock_guard<std::mutex> g(t.mu);
    const int64_t now = now_ns();
    Client* c = client_of(n, client);
    on_ioctl(*n.dev, c, client, now);
    // Whatever became due (a control answer, a status packet for a new interrupt URB) is
    // completed at once; the clock thread learns of new deadlines.
    tick(t, now);
    wake_clock(t);
    return TRUE;
}

// The client's close is not signalled by umockdev 0.17; the client object going away is.
void on_client_gone(gpointer user, GObject* where) {
    Node& n = *static_cast<Node*>(user);
    Testbed& t = *n.tb;
    std::lock_guard<std::mutex> g(t.mu);
    auto it = n.clients.find(reinterpret_cast<UMockdevIoctlClient*>(where));
    if (it == n.clients.end()) return;
    device_client_closed(*n.dev, it->second.get(), now_ns());
    n.clients.erase(it);
    sync_all(t);
    t.clients_cv.notify_all();
}

Client* client_of(Node& n, UMockdevIoctlClient* obj) {
    auto it = n.clients.find(obj);
    if (it != n.clients.end()) return it->second.get();
    auto c = std::make_unique<Client>();
    Client* raw = c.get();
    n.clients[obj] = std::move(c);
    g_object_weak_ref(G_OBJECT(obj), on_client_gone, &n);
    device_client_opened(*n.dev, raw, now_ns());
    return raw;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    Node& n = *static_cast<Node*>(user);
    std::lock_guard<std::mutex> g(n.tb->mu);
    client_of(n, client);
}

void close_node(Node& n) {
    if (n.handler) g_object_unref(n.handler);
    if (n.master >= 0) close(n.master);
    if (n.slave >= 0) close(n.slave);
    if (n.lifeline >= 0) close(n.lifeline);
    if (n.guard > 0) {
        kill(n.guard, SIGKILL);
        waitpid(n.guard, nullptr, 0);
    }
}

void destroy(Testbed* t) {
    if (!t) return;
    {
        std::lock_guard<std::mutex> g(t->mu);
        t->stopping = true;
        t->cv.notify_all();
    }
    if (t->clock.joinable()) t->clock.join();
    if (t->tb) {
        for (const auto& n : t->nodes)
            if (n->handler) umockdev_testbed_detach_ioctl(t->tb, n->path.c_str(), nullptr);
        g_object_unref(t->tb);
    }
    {
        std::lock_guard<std::mutex> g(t->mu);
        for (const auto& n : t->nodes)
            if (n->dev) n->dev->urbs.clear();
        t->bus.completed.clear();
    }
    for (const auto& n : t->nodes) close_node(*n);
    delete t;
}

bool set_error(std::string* error, const char* what, GError* err) {
    *error = std::string(what) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
    return false;
}

Node& new_node(Testbed& t, const std::string& port) {
    t.nodes.push_back(std::make_unique<Node>());
    Node& n = *t.nodes.back();
    n.tb = &t;
    n.devnum = t.next_devnum++;
    n.path = "/dev/bus/usb/001/" + three(n.devnum);
    n.syspath = sysfs_path_of_port(port);
    return n;
}

// The hubs in front of a port ("1-1" and "1-1.2" for "1-1.2.4"), unless they are there.
bool add_hubs(Testbed& t, const std::string& port, std::string* error) {
    for (size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
        const std::string hub = port.substr(0, dot);
        bool present = false;
        for (const auto& n : t.nodes) present = present || n->syspath == sysfs_path_of_port(hub);
        if (present) continue;
        Node& n = new_node(t, hub);
        GError* err = nullptr;
        if (!umockdev_testbed_add_from_string(t.tb, sysfs_record(n, hub_model(), 480, hub, {}).c_str(), &err))
            return set_error(error, "umockdev_testbed_add_from_string (hub)", err);
    }
    return true;
}

// Plugs scenario device `slot` in: a new device number, node, sysfs record and ioctl handler,
// as the kernel enumerates a device. The handler is attached to the node's path before the
// record is added, so that a client that opens the node as soon as it learns of it finds
// the handler (umockdev issue 173). A re-plug (previous set) takes over the old
// connection's timeline and tells the command's udev monitors ("add").
bool plug_in(Testbed& t, int slot, Device* previous, std::string* error) {
    const Scenario& sc = t.scenarios[size_t(slot)];
    Node& n = new_node(t, sc.port);
    n.dev = std::make_unique<Device>();
    Device& d = *n.dev;
    d.port = sc.port;
    d.slot = slot;
    d.devnum = n.devnum;
    device_init(d, sc, t.models[size_t(slot)], t.trace, &t.bus, t.next_index++);
    if (previous) {
        device_take_over(d, *previous);
        // The old connection's sysfs record and node go only now. A kernel removes them at the
        // disconnect, but libusb 1.0.26 reads bConfigurationValue from sysfs for
        // libusb_get_active_config_descriptor(), so a client still holding the old device
        // would see that call fail instead of LIBUSB_ERROR_NO_DEVICE from its next request,
        // and programs tested against camsim's unplug rely on the latter.
        for (const auto& o : t.nodes)
            if (o->dev.get() == previous) {
                umockdev_testbed_remove_device(t.tb, ("/sys" + o->syspath).c_str());
                unlink((t.root + o->path).c_str());
            }
    }
    if (!make_pty(n, &n.pty, error)) return false;
    n.handler = umockdev_ioctl_base_new();
    g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &n);
    g_signal_connect(n.handler, "client-connected", G_CALLBACK(on_connected), &n);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(t.tb, n.path.c_str(), n.handler, &err))
        return set_error(error, "umockdev_testbed_attach_ioctl", err);
    const std::vector<std::string> strings{sc.manufacturer, sc.product, sc.serial};
    if (!umockdev_testbed_add_from_string(t.tb, sysfs_record(n, d.model, sc.speed, sc.port, strings).c_str(), &err))
        return set_error(error, "umockdev_testbed_add_from_string", err);
    const std::string node = t.root + n.path;
    if (unlink(node.c_str()) != 0 || symlink(n.pty.c_str(), node.c_str()) != 0) {
        *error = "cannot replace the device node " + node + ": " + std::strerror(errno);
        return false;
    }
    json start = device_start_fields(d);
    start["node"] = n.path;
    start["devnum"] = n.devnum;
    start["serial"] = sc.serial;
    start["pty"] = n.pty;
    start["umockdev_dir"] = t.root;
    if (previous) start["replug"] = true;
    device_emit(d, "start", start, previous ? 0 : t.bus.t0);
    sync_node(n);
    if (previous) emit_uevent(t, n, "add", d.model.vid, d.model.pid, get16(&d.model.device_descriptor[12]));
    return true;
}

}  // namespace

std::unique_ptr<Testbed, void (*)(Testbed*)> testbed_create(const std::vector<Scenario>& scenarios,
                                                            const std::vector<DeviceModel>& models, Trace* trace,
                                                            std::string* error) {
    std::unique_ptr<Testbed, void (*)(Testbed*)> t(new Testbed, destroy);
    t->trace = trace;
    t->scenarios = scenarios;
    t->models = models;
    t->tb = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(t->tb);
    t->root = root;
    g_free(root);
    t->bus.t0 = now_ns();
    for (size_t i = 0; i < scenarios.size(); ++i) {
        if (!add_hubs(*t, scenarios[i].port, error)) return t;
        if (!plug_in(*t, int(i), nullptr, error)) return t;
    }
    t->clock = std::thread(clock_main, t.get());
    error->clear();
    return t;
}

void testbed_finish(Testbed& t, int exit_status) {
    std::unique_lock<std::mutex> g(t.mu);
    if (t.finished) return;
    // The command has been reaped, so the kernel has closed every descriptor it held; but
    // umockdev's worker thread learns of the closed socket only when it next polls it, and
    // the client object goes (on_client_gone) after that. On a loaded machine this can lag
    // the exit by a good many milliseconds: give it time, so that "clients_open" says
    // what the command left open and not how busy the machine was. A client still open
    // after that is one a surviving grandchild holds.
    auto open_clients = [&] {
        size_t c = 0;
        for (const auto& n : t.nodes) c += n->clients.size();
        return c;
    };
    t.clients_cv.wait_for(g, std::chrono::seconds(3), [&] { return open_clients() == 0; });
    t.finished = true;
    // One end line per device, for its latest connection.
    for (size_t slot = 0; slot < t.scenarios.size(); ++slot) {
        Node* last = nullptr;
        for (const auto& n : t.nodes)
            if (n->dev && n->dev->slot == int(slot)) last = n.get();
        if (!last) continue;
        json j = device_end_fields(*last->dev);
        j["exit_status"] = exit_status;
        j["clients_open"] = last->clients.size();
        device_emit(*last->dev, "end", j);
    }
}

std::string testbed_failure(Testbed& t) {
    std::lock_guard<std::mutex> g(t.mu);
    return t.failure;
}

}  // namespace camsim
