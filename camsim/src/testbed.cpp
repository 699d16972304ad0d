#include "testbed.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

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

constexpr const char* kDevNode = "/dev/bus/usb/001/002";
constexpr const char* kSysPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";

}  // namespace

// One device's node and the umockdev objects that serve it.
struct Node {
    Testbed* tb = nullptr;
    std::unique_ptr<Device> dev;
    UMockdevIoctlBase* handler = nullptr;
    std::string path = kDevNode;
    int master = -1, slave = -1;
    pid_t guard = -1;
    int lifeline = -1;
    bool writable = true;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients;
};

struct Testbed {
    Trace* trace = nullptr;
    UMockdevTestbed* tb = nullptr;
    Bus bus;
    std::unique_ptr<Node> node;

    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable clients_cv;  // a client went (see on_client_gone)
    std::thread clock;
    int64_t clock_deadline = -1;  // what the clock thread sleeps until; -1: until notified
    bool stopping = false;
    bool finished = false;
    std::string failure;
};

namespace {

// Whether the node polls writable: exactly while a completed URB waits to be reaped. libusb
// polls usbfs descriptors for POLLOUT and reaps until EAGAIN, so a node that is always ready
// would make it spin. A device that left the bus gets its node hung up: closing the master
// makes the client's descriptor poll POLLERR|POLLHUP, which libusb takes for the device's
// removal (it then runs its disconnect path, hotplug "left" included).
void sync_node(Node& n) {
    Device& d = *n.dev;
    if (d.gone && n.master >= 0) {
        n.writable = true;
        close(n.master);
        n.master = -1;
    }
    const bool want = bus_has_completed(n.tb->bus, d.index);
    if (want == n.writable || n.slave < 0) return;
    if (tcflow(n.slave, want ? TCOON : TCOOFF) == 0 || d.gone) n.writable = want;
}

int64_t next_due(const Testbed& t) { return device_next_due(*t.node->dev); }

// Wakes the clock thread only when something is due earlier than it planned to wake.
void wake_clock(Testbed& t) {
    const int64_t next = next_due(t);
    if (next >= 0 && (t.clock_deadline < 0 || next < t.clock_deadline)) {
        t.clock_deadline = next;
        t.cv.notify_all();
    }
}

void tick(Testbed& t, int64_t now) {
    device_tick(*t.node->dev, now);
    sync_node(*t.node);
}

void clock_main(Testbed* t) {
    std::unique_lock<std::mutex> lk(t->mu);
    while (!t->stopping) {
        tick(*t, now_ns());
        const int64_t next = next_due(*t);
        t->clock_deadline = next;
        if (next < 0) t->cv.wait(lk);
        else t->cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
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
    sync_node(n);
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

std::string sysfs_record(const Device& d) {
    const DeviceModel& m = d.model;
    char ids[64];
    std::snprintf(ids, sizeof ids, "%04x/%04x/%x", m.vid, m.pid, get16(&m.device_descriptor[12]));
    auto hex4 = [](uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", v);
        return std::string(b);
    };
    std::string r;
    r += std::string("P: ") + kSysPath + "\n";
    r += "N: bus/usb/001/002\n";
    r += std::string("E: DEVNAME=") + kDevNode + "\n";
    r += "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=002\n";
    r += std::string("E: PRODUCT=") + ids + "\n";
    r += "A: busnum=1\nA: devnum=2\nA: devpath=1\n";
    r += "A: bConfigurationValue=" + std::to_string(m.configuration_value) + "\n";
    r += "A: bNumConfigurations=1\n";
    r += "A: bNumInterfaces=" + std::to_string(m.interfaces.size()) + "\n";
    r += "A: speed=" + std::to_string(d.sc.speed) + "\n";
    r += "A: idVendor=" + hex4(m.vid) + "\nA: idProduct=" + hex4(m.pid) + "\n";
    r += "A: bcdDevice=" + hex4(get16(&m.device_descriptor[12])) + "\n";
    r += "A: manufacturer=" + d.sc.manufacturer + "\nA: product=" + d.sc.product + "\nA: serial=" + d.sc.serial + "\n";
    r += "H: descriptors=" + to_hex(m.device_descriptor) + to_hex(m.config_descriptor) + "\n";
    return r;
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
        close(n.master);
        close(sync[0]);
        close(life[1]);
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
        if (t->node) umockdev_testbed_detach_ioctl(t->tb, t->node->path.c_str(), nullptr);
        g_object_unref(t->tb);
    }
    {
        std::lock_guard<std::mutex> g(t->mu);
        if (t->node) t->node->dev->urbs.clear();
        t->bus.completed.clear();
    }
    if (t->node) close_node(*t->node);
    delete t;
}

bool set_error(std::string* error, const char* what, GError* err) {
    *error = std::string(what) + ": " + (err ? err->message : "failed");
    if (err) g_error_free(err);
    return false;
}

// Adds the device's sysfs record and replaces the node umockdev made by a symlink to the
// pty, then routes the node's ioctls to the handler.
bool add_node(Testbed& t, Node& n, const std::string& slave_path, std::string* error) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(t.tb, sysfs_record(*n.dev).c_str(), &err))
        return set_error(error, "umockdev_testbed_add_from_string", err);
    gchar* root = umockdev_testbed_get_root_dir(t.tb);
    const std::string node = std::string(root) + n.path;
    g_free(root);
    if (unlink(node.c_str()) != 0 || symlink(slave_path.c_str(), node.c_str()) != 0) {
        *error = "cannot replace the device node " + node + ": " + std::strerror(errno);
        return false;
    }
    n.handler = umockdev_ioctl_base_new();
    g_signal_connect(n.handler, "handle-ioctl", G_CALLBACK(handle_ioctl), &n);
    g_signal_connect(n.handler, "client-connected", G_CALLBACK(on_connected), &n);
    if (!umockdev_testbed_attach_ioctl(t.tb, n.path.c_str(), n.handler, &err))
        return set_error(error, "umockdev_testbed_attach_ioctl", err);
    return true;
}

}  // namespace

std::unique_ptr<Testbed, void (*)(Testbed*)> testbed_create(const Scenario& scenario, const DeviceModel& model,
                                                            Trace* trace, std::string* error) {
    std::unique_ptr<Testbed, void (*)(Testbed*)> t(new Testbed, destroy);
    t->trace = trace;
    t->node = std::make_unique<Node>();
    Node& n = *t->node;
    n.tb = t.get();
    n.dev = std::make_unique<Device>();
    device_init(*n.dev, scenario, model, trace, &t->bus, 0);

    std::string slave_path;
    if (!make_pty(n, &slave_path, error)) return t;
    t->tb = umockdev_testbed_new();
    if (!add_node(*t, n, slave_path, error)) return t;
    t->bus.t0 = now_ns();
    n.dev->anchors[int(Anchor::start)] = t->bus.t0;
    json start = device_start_fields(*n.dev);
    start["node"] = n.path;
    start["pty"] = slave_path;
    start["umockdev_dir"] = getenv("UMOCKDEV_DIR") ? getenv("UMOCKDEV_DIR") : "";
    device_emit(*n.dev, "start", start, t->bus.t0);
    t->clock = std::thread(clock_main, t.get());
    error->clear();
    return t;
}

void testbed_finish(Testbed& t, int exit_status) {
    std::unique_lock<std::mutex> g(t.mu);
    if (t.finished) return;
    Node& n = *t.node;
    // The command has been reaped, so the kernel has closed every descriptor it held; but
    // umockdev's worker thread learns of the closed socket only when it next polls it, and
    // the client object goes (on_client_gone) after that. On a loaded machine this can lag
    // the exit by a good many milliseconds: give it time, so that "clients_open" says
    // what the command left open and not how busy the machine was. A client still open
    // after that is one a surviving grandchild holds.
    t.clients_cv.wait_for(g, std::chrono::seconds(3), [&] { return n.clients.empty(); });
    t.finished = true;
    json j = device_end_fields(*n.dev);
    j["exit_status"] = exit_status;
    j["clients_open"] = n.clients.size();
    device_emit(*n.dev, "end", j);
}

std::string testbed_failure(Testbed& t) {
    std::lock_guard<std::mutex> g(t.mu);
    return t.failure;
}

}  // namespace camsim
