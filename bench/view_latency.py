#!/usr/bin/env python3
"""The viewer's page: how long a frame takes from the camera to the screen,
the page's way (tavrik's records over one fetch() response, drawn on a
canvas) against a multipart MJPEG stream in an <img> element.

tavrik-view serves its page for tavrik under the emulated camera; headless
Chromium (selenium) loads it. For every frame the page paints, its hook
window.tavrikView.onPaint gives the JPEG and performance.now() just after the
paint (a requestAnimationFrame callback, then a task: the frame's rendering
is done by then). The JPEG's COM marker names camsim's frame, whose trace
event gives the moment its last payload had passed over the bus
(t_last_payload, CLOCK_MONOTONIC). The page's clock is put on CLOCK_MONOTONIC
by fetching /api/state (its now_ns) 30 times and taking the round trip with
the least time, before and after the run.

An <img> showing /api/mjpeg says nothing when a new part is shown. There a
requestAnimationFrame loop draws the image into a 16x9 canvas every frame;
a change of those pixels is a new frame, timed as above. Which frame: camsim
shows one of 8 ring slots, and the canvas way first records each slot's
16x9 signature (from the trace's slot of each frame it painted); a change is
matched to the slot nearest in signature, and to the last frame of that slot
that had ended on the bus before it (slots repeat every 8 frames, 267 ms at
30 fps, far beyond the latency).

    view_latency.py BUILD [SECONDS] [WxH...]

Prints, per size and way: frames sent, painted, and the latency p50, p90, p99
and max in ms, from the frame's end on the bus to the paint (the same figures
from the URB's completion, when tavrik could first see it, in brackets).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

SIGNATURE = r"""
window.signature = (source) => {
  if (!window.small) {
    window.small = document.createElement('canvas');
    window.small.width = 16;
    window.small.height = 9;
  }
  const context = window.small.getContext('2d', {willReadFrequently: true});
  context.drawImage(source, 0, 0, 16, 9);
  const data = context.getImageData(0, 0, 16, 9).data;
  const sig = [];
  for (let i = 0; i < data.length; i += 4) sig.push(data[i] + data[i + 1] + data[i + 2]);
  return sig;
};
"""

HOOK = SIGNATURE + r"""
window.paints = [];
const decoder = new TextDecoder('latin1');
const picture = document.getElementById('picture');
window.tavrikView.onPaint = (jpeg, t) => {
  const m = /camsim frame (\d{10})/.exec(decoder.decode(jpeg.subarray(0, 2048)));
  window.paints.push([m ? Number(m[1]) : -1, t, window.signature(picture)]);
};
"""

MJPEG = SIGNATURE + r"""
document.body.textContent = '';
const image = new Image();
image.src = '/api/mjpeg';
document.body.append(image);
window.paints = [];
let last = '';
const after = new MessageChannel();
let pending = null;
after.port1.onmessage = () => { window.paints.push([-1, performance.now(), pending]); };
function tick() {
  if (image.naturalWidth) {
    const sig = window.signature(image);
    const key = sig.join();
    if (key !== last) { last = key; pending = sig; after.port2.postMessage(0); }
  }
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""

CLOCK = r"""
const done = arguments[arguments.length - 1];
(async () => {
  let best = null;
  for (let i = 0; i < 30; i++) {
    const t0 = performance.now();
    const state = await (await fetch('/api/state', {cache: 'no-store'})).json();
    const t1 = performance.now();
    if (!best || t1 - t0 < best.rtt) best = {rtt: t1 - t0, offset: state.now_ns - (t0 + t1) / 2 * 1e6};
  }
  done(best);
})();
"""


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def distance(a, b):
    return sum(abs(x - y) for x, y in zip(a, b))


def latencies(paints, frames, offset, slots):
    """(from the bus, from the URB) in ms for each paint matched to a frame."""
    by_slot = {}
    for frame in sorted(frames.values(), key=lambda f: f["t_last_payload"]):
        by_slot.setdefault(frame["slot"], []).append(frame)
    from_bus, from_urb, seqs = [], [], []
    for seq, t, sig in paints:
        painted = t * 1e6 + offset
        if seq < 0:  # the <img> way: the slot nearest in signature, its last frame before the paint
            slot = min(slots, key=lambda s: distance(slots[s], sig))
            ended = [f for f in by_slot.get(slot, []) if f["t_last_payload"] <= painted]
            frame = ended[-1] if ended else None
        else:
            frame = frames.get(seq)
        if frame is None or painted - frame["t_last_payload"] > 200e6:
            continue
        seqs.append(frame["seq"])
        from_bus.append((painted - frame["t_last_payload"]) / 1e6)
        from_urb.append((painted - frame["t_complete"]) / 1e6)
    return from_bus, from_urb, seqs


def report(size, way, frames, from_bus, from_urb, seqs, clocks):
    sent = len([s for s in frames if min(seqs) <= s <= max(seqs)]) if seqs else 0
    figures = " ".join("p%s %.1f (%.1f)" % (p, percentile(from_bus, p), percentile(from_urb, p)) for p in (50, 90, 99))
    print("%-9s %-7s sent %d painted %d  latency ms: %s max %.1f (%.1f)  clock rtt %.2f/%.2f ms, drift %.2f ms" % (
        size, way, sent, len(from_bus), figures, max(from_bus), max(from_urb), clocks[0]["rtt"], clocks[1]["rtt"],
        (clocks[1]["offset"] - clocks[0]["offset"]) / 1e6))


def collect(driver, seconds):
    clock_before = driver.execute_async_script(CLOCK)
    driver.execute_script("window.paints = [];")
    time.sleep(seconds)
    paints = driver.execute_script("return window.paints;")
    clock_after = driver.execute_async_script(CLOCK)
    return paints, (clock_before, clock_after)


def measure(build, size, seconds, driver):
    width, height = size.split("x")
    with tempfile.TemporaryDirectory(prefix="view-latency-") as scratch:
        trace_path = os.path.join(scratch, "trace.jsonl")
        command = [os.path.join(build, "camsim", "camsim"), "--trace", trace_path, "--",
                   os.path.join(build, "tools", "tavrik-view"), "--tavrik", os.path.join(build, "tavrik"),
                   "--http-port", "0", "--stills", scratch, "--width", width, "--height", height]
        with open(os.path.join(scratch, "stderr"), "w") as stderr:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                                       text=True)
            url = process.stdout.readline().strip()
            driver.get(url)
            driver.execute_script(HOOK)
            time.sleep(1)  # the stream settles: first images encoded, the page's first frames drawn
            page = collect(driver, seconds)
            driver.get(url + "api/state")  # same origin, so that the canvas may read the <img>
            driver.execute_script(MJPEG)
            time.sleep(1)
            mjpeg = collect(driver, seconds)
            driver.get("about:blank")
            process.terminate()
            process.wait(30)
            process.stdout.close()
        with open(trace_path) as f:
            frames = {e["seq"]: e for e in map(json.loads, f) if e["ev"] == "frame" and not e.get("still")}
    slots = {}
    for seq, _, sig in page[0]:
        if seq in frames:
            slots.setdefault(frames[seq]["slot"], sig)
    for way, (paints, clocks) in (("canvas", page), ("mjpeg", mjpeg)):
        offset = (clocks[0]["offset"] + clocks[1]["offset"]) / 2
        report(size, way, frames, *latencies(paints, frames, offset, slots), clocks)


def main():
    build = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    sizes = sys.argv[3:] or ["640x480", "1280x720", "1920x1080"]
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=2200,1400"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        print("tavrik-view page latency, %g s per size, headless Chromium %s" % (
            seconds, driver.capabilities.get("browserVersion", "?")))
        for size in sizes:
            measure(build, size, seconds, driver)
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
