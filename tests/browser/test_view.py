"""tavrik-view's page in a real browser: headless Chromium, driven by selenium,
loads the page that tavrik-view serves for tavrik under the emulated camera,
and checks what a person would see and do there.

    test_view.py CAMSIM TAVRIK TAVRIK_VIEW
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

CAMSIM, TAVRIK, TAVRIK_VIEW = sys.argv[1:4]
GENEROUS = 20  # seconds, for what normally takes well under one


def wait_until(what, condition, timeout=GENEROUS, interval=0.05):
    """condition()'s first true value, polled; fails the test after the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class ViewRun:
    """camsim -- tavrik-view --tavrik TAVRIK ...: the page's address, camsim's trace."""

    def __init__(self, scenario, camsim_args=(), tavrik_args=()):
        self.dir = tempfile.TemporaryDirectory(prefix="tavrik-view-")
        self.stills = os.path.join(self.dir.name, "stills")
        os.mkdir(self.stills)
        self.trace_path = os.path.join(self.dir.name, "trace.jsonl")
        scenario_path = os.path.join(self.dir.name, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        self.stderr = open(os.path.join(self.dir.name, "stderr.txt"), "w+")
        command = [CAMSIM, "--scenario", scenario_path, "--trace", self.trace_path, *camsim_args, "--",
                   TAVRIK_VIEW, "--tavrik", TAVRIK, "--http-port", "0", "--stills", self.stills, *tavrik_args]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, text=True)
        self.url = self.process.stdout.readline().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.process.kill()
            raise AssertionError("tavrik-view printed no address: %r\n%s" % (self.url, self.stderr_text()))
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def trace(self):
        with open(self.trace_path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def stop(self, stop_signal=signal.SIGTERM):
        """SIGTERM, or SIGINT as Ctrl-C sends it (camsim passes either on): tavrik-view's exit status."""
        if self.process.poll() is None:
            self.process.send_signal(stop_signal)
        try:
            return self.process.wait(GENEROUS)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()

    def handed_back(self):
        """Why the camera was not left as tavrik must leave it, or None: released, its driver bound again."""
        ends = [e for e in self.trace() if e["ev"] == "end"]
        if len(ends) != 1:
            return "camsim wrote %d end lines" % len(ends)
        if ends[0]["claimed"] != []:
            return "interfaces still claimed: %s" % ends[0]["claimed"]
        if not all(ends[0]["bound"].values()):
            return "the kernel driver was not bound again: %s" % ends[0]["bound"]
        return None

    def close(self):
        self.stop()
        self.process.stdout.close()
        self.stderr.close()
        self.dir.cleanup()


def start_browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1600,1200"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# A strided sample of the canvas: its mean luminance and a checksum, so that
# two frames can be told apart without moving megabytes through the driver.
CANVAS_SAMPLE = """
const canvas = document.getElementById('picture');
const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
let sum = 0, check = 0, n = 0;
for (let i = 0; i < data.length; i += 4 * 97) {
  sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
  check = (check * 31 + data[i] + 7 * data[i + 1] + 13 * data[i + 2]) % 1000000007;
  n++;
}
return {width: canvas.width, height: canvas.height, luma: sum / n, check: check,
        painted: window.tavrikView.painted};
"""


def set_input(driver, element_id, value):
    """Moves a slider or types into a box as a person would: the value, then its change event."""
    driver.execute_script("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                          "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));",
                          element_id, str(value))


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=GENEROUS) as response:
            return response.status
    except urllib.error.HTTPError as error:
        return error.code


def listening_addresses(port):
    """The local addresses of every listening TCP socket on `port` (IPv4 as dotted quads, IPv6 in hex)."""
    found = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with open(table) as f:
            for line in list(f)[1:]:
                fields = line.split()
                address, hex_port = fields[1].split(":")
                if fields[3] == "0A" and int(hex_port, 16) == port:
                    found.append(address if v6 else ".".join(str(int(address[i:i + 2], 16)) for i in (6, 4, 2, 0)))
    return found


class LivePage(unittest.TestCase):
    """One run of the default camera at 1280x720 with a photo press, stills at 2592x1944."""

    @classmethod
    def setUpClass(cls):
        scenario = {"events": [{"at": 2.0, "kind": "click"}]}
        cls.run_ = ViewRun(scenario, ["--set", 'camera.still_sizes=["2592x1944","640x480"]'],
                           ["--width", "1280", "--height", "720"])
        cls.driver = start_browser()
        cls.driver.get(cls.run_.url)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        try:
            # Ctrl-C: tavrik stopped, the camera handed back, status 0.
            status = cls.run_.stop(signal.SIGINT)
            if status != 0 or cls.run_.handed_back():
                raise AssertionError("after SIGINT: status %s, %s\n%s" % (
                    status, cls.run_.handed_back(), cls.run_.stderr_text()))
        finally:
            cls.run_.close()

    def sample(self):
        return self.driver.execute_script(CANVAS_SAMPLE)

    def test_picture_shows_changing_frames_at_the_video_size(self):
        first = wait_until("a painted frame", lambda: (s := self.sample())["painted"] >= 1 and s)
        second = wait_until("another frame", lambda: (s := self.sample())["check"] != first["check"] and s)
        self.assertEqual((second["width"], second["height"]), (1280, 720))
        self.assertGreater(second["painted"], first["painted"])

    def test_frame_rate_figure_is_camsims(self):
        wait_until("frames for three seconds", lambda: self.sample()["painted"] >= 90, timeout=GENEROUS)
        shown = float(re.match(r"([\d.]+) fps", text_of(self.driver, "fps")).group(1))
        frames = [e for e in self.run_.trace() if e["ev"] == "frame" and not e.get("still")]
        recent = [e for e in frames if e["t"] >= frames[-1]["t"] - 2e9]
        camsim_rate = (len(recent) - 1) / ((recent[-1]["t"] - recent[0]["t"]) / 1e9)
        self.assertAlmostEqual(shown, camsim_rate, delta=camsim_rate * 0.1)
        self.assertIn("1280x720 at 30.00 fps", text_of(self.driver, "mode"))
        self.assertEqual(text_of(self.driver, "camera"), "Camsim UVC Camera")
        self.assertIn("1-1", text_of(self.driver, "port"))

    def test_photo_press_appears_in_the_event_list(self):
        wait_until("EVENT PHOTO on the page", lambda: "EVENT PHOTO" in text_of(self.driver, "events"))
        presses = [e for e in self.run_.trace() if e["ev"] == "event" and e["kind"] == "press"]
        self.assertEqual(len(presses), 1)

    def test_brightness_slider_sets_the_camera_and_the_picture(self):
        wait_until("the brightness slider", lambda: self.driver.find_elements(By.ID, "control-brightness"))
        before = wait_until("a painted frame", lambda: (s := self.sample())["painted"] >= 1 and s)["luma"]
        set_input(self.driver, "control-brightness", 60)
        wait_until("BRIGHTNESS SET_CUR in camsim's trace", lambda: [
            e for e in self.run_.trace()
            if e["ev"] == "control" and e.get("name") == "BRIGHTNESS SET_CUR" and e.get("status") == "ok"])
        wait_until("a brighter picture", lambda: self.sample()["luma"] > before + 10)

    def test_bad_control_value_shows_tavriks_error(self):
        wait_until("the brightness number box", lambda: self.driver.find_elements(By.ID, "number-brightness"))
        set_input(self.driver, "number-brightness", 500)
        wait_until("tavrik's error on the page",
                   lambda: "ERROR brightness 500 is out of range -64..64" in text_of(self.driver, "error"))
        self.assertIsNone(self.run_.process.poll())
        painted = self.sample()["painted"]
        wait_until("frames after the error", lambda: self.sample()["painted"] > painted)

    def test_still_button_shows_a_still_at_the_still_size(self):
        button = wait_until("the still button", lambda: self.driver.find_element(By.ID, "take-still"))
        wait_until("streaming", lambda: self.sample()["painted"] >= 1)
        button.click()
        size = wait_until("the still on the page", lambda: self.driver.execute_script(
            "const s = document.getElementById('still'); return s.complete && s.naturalWidth && "
            "[s.naturalWidth, s.naturalHeight];"))
        self.assertEqual(size, [2592, 1944])
        saved = os.listdir(self.run_.stills)
        self.assertEqual(saved, ["still-000001.jpg"])

    def test_unknown_path_is_404(self):
        for path in ("nothing", "api/nothing", "stills/still-000099.jpg", "stills/../trace.jsonl"):
            with self.subTest(path=path):
                self.assertEqual(http_status(self.run_.url + path), 404)

    def test_served_on_the_loopback_only(self):
        self.assertEqual(listening_addresses(self.run_.port), ["127.0.0.1"])
        request = urllib.request.Request(self.run_.url + "api/state", headers={"Host": "camera.example:80"})
        self.assertEqual(http_status(request), 403)


CAMERAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cameras")


class RealCameraControls(unittest.TestCase):
    """The Logitech C270's descriptors: integers, booleans, menus, and controls its automatic modes rule."""

    def test_widgets_from_the_listing_and_inactive_controls(self):
        run = ViewRun({}, ["--config-descriptor", os.path.join(CAMERAS, "logitech_c270.config.bin"),
                           "--device-descriptor", os.path.join(CAMERAS, "logitech_c270.device.bin")],
                      ["--vid", "0x046d", "--pid", "0x0825", "--width", "640", "--height", "480"])
        driver = start_browser()
        try:
            driver.get(run.url)
            wait_until("the controls", lambda: driver.find_elements(By.ID, "control-exposure_time_absolute"))
            kinds = driver.execute_script(
                "return Array.from(document.querySelectorAll('.control')).map(row => [row.dataset.name, "
                "document.getElementById('control-' + row.dataset.name).type]);")
            self.assertIn(["brightness", "range"], kinds)
            self.assertIn(["white_balance_automatic", "checkbox"], kinds)
            self.assertIn(["auto_exposure", "select-one"], kinds)
            self.assertEqual(len(kinds), 12)
            menu = [(o.get_attribute("value"), o.text)
                    for o in driver.find_elements(By.CSS_SELECTOR, "#control-auto_exposure option")]
            self.assertEqual(menu, [("1", "Manual Mode"), ("3", "Aperture Priority Mode")])

            def inactive(name):
                return "inactive" in driver.find_element(
                    By.CSS_SELECTOR, '.control[data-name="%s"]' % name).get_attribute("class").split()

            self.assertTrue(inactive("exposure_time_absolute"))
            self.assertTrue(inactive("white_balance_temperature"))
            self.assertFalse(inactive("brightness"))
            # Manual exposure: the menu entry picked, the camera set, the exposure time free.
            set_input(driver, "control-auto_exposure", 1)
            wait_until("exposure_time_absolute active", lambda: not inactive("exposure_time_absolute"))
            self.assertTrue([e for e in run.trace() if e["ev"] == "control" and e.get("name") == "AE_MODE SET_CUR"])
            driver.find_element(By.ID, "control-white_balance_automatic").click()
            wait_until("white_balance_temperature active", lambda: not inactive("white_balance_temperature"))
            self.assertEqual(text_of(driver, "error"), "")
        finally:
            driver.quit()
            run.close()


class UnplugAndReplug(unittest.TestCase):
    """The camera goes away for three seconds, then the mode changes, then SIGTERM ends the run."""

    def test_disconnected_then_picture_resumes_then_mode_then_clean_stop(self):
        scenario = {"events": [{"at": 2.0, "kind": "unplug"}, {"at": 5.0, "kind": "replug"}]}
        run = ViewRun(scenario, tavrik_args=["--width", "640", "--height", "480"])
        driver = start_browser()
        try:
            driver.get(run.url)
            wait_until("disconnected on the page", lambda: text_of(driver, "connection") == "disconnected",
                       interval=0.01)
            painted = driver.execute_script("return window.tavrikView.painted")
            # Frames still in the pipe after the unplug's line do not make it look connected.
            time.sleep(0.5)
            self.assertEqual(text_of(driver, "connection"), "disconnected")
            wait_until("streaming again", lambda: text_of(driver, "connection") == "streaming")
            wait_until("frames after the re-plug",
                       lambda: driver.execute_script("return window.tavrikView.painted") > painted + 10)

            # The mode picker: the camera's sizes and rates, and the picture in the new mode.
            options = [o.get_attribute("value") for o in driver.find_elements(By.CSS_SELECTOR, "#modes option")]
            self.assertEqual(options, ["640x480 30", "640x480 15", "1280x720 30", "1280x720 15",
                                       "1920x1080 30", "1920x1080 15"])
            driver.execute_script("document.getElementById('modes').value = '1280x720 15';")
            driver.find_element(By.ID, "set-mode").click()
            wait_until("the new mode on the page", lambda: text_of(driver, "mode") == "1280x720 at 15.00 fps")
            wait_until("the picture at the new size", lambda: driver.execute_script(
                "const c = document.getElementById('picture'); return c.width === 1280 && c.height === 720;"))
            self.assertEqual(text_of(driver, "error"), "")

            self.assertEqual(run.stop(), 0, run.stderr_text())
            self.assertIn("STATUS libusb helper exited cleanly.", run.stderr_text())
            self.assertIsNone(run.handed_back())
        finally:
            driver.quit()
            run.close()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
