#!/usr/bin/python3
"""tavorin station in a real headless browser, on loop devices (root only).

Three loop devices and a fourth that is mounted are offered with --card;
the page is opened in Debian's Chromium through chromedriver, shows the
three as waiting and the mounted one refused, "Fuse all" is pressed, every
bar reaches done, the log shows the three runs and the CSV export holds
them; every card is then compared byte for byte with what `tavorin fuse`
writes on a card image of its size. Every loop device, mount and process
made here is undone on any exit. Exits 77 (skipped) when not root.

Usage: browser_test.py PATH-TO-TAVORIN [--screenshot FILE]
  --screenshot FILE  also write a picture of the page while the cards are
                     being written (their writes are slowed down for it, by
                     the blkio cgroup, where the system has one)
"""

import argparse
import csv
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CARD_BYTES = 64 << 20
ROOTFS_SECTOR = "40000"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def pattern(letter, length):
    # Bytes that differ per slot and per sector, so a misplaced sector shows.
    block = bytes((ord(letter) * 7 + i * 13) & 0xFF for i in range(4096))
    return (block * (length // len(block) + 1))[:length]


class Bench:
    def __init__(self, tavorin):
        self.tavorin = tavorin
        self.work = tempfile.mkdtemp(prefix="tavorin-browser.")
        self.loops = []
        self.mounts = []
        self.station = None
        self.driver = None
        self.cgroup = None

    def cleanup(self):
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.station and self.station.poll() is None:
            self.station.kill()
            self.station.wait()
        for m in self.mounts:
            subprocess.run(["umount", m], stderr=subprocess.DEVNULL)
        for loop in self.loops:
            subprocess.run(["losetup", "-d", loop], stderr=subprocess.DEVNULL)
        if self.cgroup:
            try:
                os.rmdir(self.cgroup)
            except OSError:
                pass
        shutil.rmtree(self.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def attach(self, name):
        with open(self.path(name), "wb") as f:
            f.truncate(CARD_BYTES)
        loop = subprocess.run(["losetup", "-f", "--show", self.path(name)],
                              capture_output=True, text=True)
        if loop.returncode != 0:
            print("skipped: cannot attach a loop device")
            sys.exit(77)
        self.loops.append(loop.stdout.strip())
        return self.loops[-1]

    def image_args(self):
        return ["--boot-loader", self.path("boot.bin"),
                "--kernel", self.path("zImage"),
                "--rootfs", self.path("rootfs.img"),
                "--rootfs-sector", ROOTFS_SECTOR]

    def slow_down(self, devices, bytes_per_second):
        # The station's own writes only, each device on its own, as cards
        # on their own readers would be.
        base = "/sys/fs/cgroup/blkio"
        if not os.path.isdir(base):
            return None
        self.cgroup = os.path.join(base, "tavorin-browser.%d" % os.getpid())
        os.mkdir(self.cgroup)
        for d in devices:
            st = os.stat(d)
            with open(os.path.join(self.cgroup,
                                   "blkio.throttle.write_bps_device"), "w") as f:
                f.write("%d:%d %d\n" % (os.major(st.st_rdev),
                                        os.minor(st.st_rdev), bytes_per_second))
        return self.cgroup


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tavorin")
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("losetup"):
        print("skipped: needs root and losetup")
        sys.exit(77)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    bench = Bench(os.path.realpath(args.tavorin))
    try:
        run(bench, args, webdriver, Service, By, WebDriverWait)
    finally:
        bench.cleanup()


def run(bench, args, webdriver, Service, By, WebDriverWait):
    with open(bench.path("boot.bin"), "wb") as f:
        f.write(pattern("B", 8192))
    with open(bench.path("zImage"), "wb") as f:
        f.write(pattern("K", 300001))
    rootfs_bytes = (24 << 20) if args.screenshot else (6 << 20)
    with open(bench.path("rootfs.img"), "wb") as f:
        f.write(pattern("R", rootfs_bytes))

    cards = [bench.attach("card%d.img" % i) for i in range(1, 4)]
    fs = bench.attach("fs.img")
    subprocess.run(["mkfs.ext4", "-q", "-F", fs], check=True)
    os.mkdir(bench.path("mnt"))
    subprocess.run(["mount", fs, bench.path("mnt")], check=True)
    bench.mounts.append(bench.path("mnt"))

    command = [bench.tavorin, "station", "--listen", "127.0.0.1:0",
               "--db", bench.path("log.sqlite")] + bench.image_args()
    for d in cards + [fs]:
        command += ["--card", d]
    cgroup = None
    if args.screenshot:
        cgroup = bench.slow_down(cards, 12 * 1000 * 1000)
    err = open(bench.path("station.err"), "w")
    def enter_cgroup():
        if cgroup:
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
    bench.station = subprocess.Popen(command, stdout=subprocess.PIPE,
                                     stderr=err, text=True,
                                     preexec_fn=enter_cgroup)
    url = None
    for line in bench.station.stdout:
        if line.startswith("station: http://"):
            url = line.split(" ", 1)[1].strip()
            break
    if not url:
        fail("the station did not start: " + open(bench.path("station.err")).read())

    options = webdriver.ChromeOptions()
    for a in ("--headless", "--no-sandbox", "--disable-dev-shm-usage",
              "--window-size=1280,1100"):
        options.add_argument(a)
    options.binary_location = "/usr/bin/chromium"
    bench.driver = webdriver.Chrome(
        service=Service("/usr/bin/chromedriver"), options=options)
    driver = bench.driver
    driver.get(url)

    def states():
        shown = {}
        for tile in driver.find_elements(By.CSS_SELECTOR, ".card"):
            path = tile.get_attribute("data-path")
            shown[path] = {
                "state": tile.get_attribute("data-state"),
                "text": tile.find_element(By.CSS_SELECTOR, ".state").text,
                "why": tile.find_element(By.CSS_SELECTOR, ".why").text,
                "bar": tile.find_element(By.TAG_NAME, "progress")
                           .get_attribute("value"),
            }
        return shown

    wait = WebDriverWait(driver, 60, poll_frequency=0.1)
    print("== the page shows three cards waiting and the mounted one refused")
    try:
        wait.until(lambda d: len(states()) == 4 and all(
            states().get(c, {}).get("state") == "waiting" for c in cards)
            and states().get(fs, {}).get("state") == "refused")
    except Exception:
        fail("cards on the page: %r" % states())
    why = states()[fs]["why"]
    if "mounted" not in why or fs not in why:
        fail("the mounted card's reason: %r" % why)
    images = driver.find_elements(By.CSS_SELECTOR, "#images tbody tr")
    if len(images) != 3:
        fail("images shown: %d" % len(images))

    print("== Fuse all: every bar reaches done")
    driver.find_element(By.ID, "fuse-all").click()
    shot = False
    deadline = time.time() + 120
    while time.time() < deadline:
        now = states()
        if args.screenshot and not shot and any(
                now[c]["state"] == "writing" and 10 <= int(now[c]["bar"] or 0) <= 90
                for c in cards):
            driver.save_screenshot(args.screenshot)
            shot = True
        if all(now[c]["state"] == "done" for c in cards):
            break
        if any(now[c]["state"] == "failed" for c in cards):
            fail("a card failed: %r" % now)
        time.sleep(0.05)
    now = states()
    for c in cards:
        if now[c]["state"] != "done" or now[c]["bar"] != "100" or \
                now[c]["text"] != "done":
            fail("%s did not reach done: %r" % (c, now[c]))
    if now[fs]["state"] != "refused":
        fail("the mounted card changed: %r" % now[fs])

    print("== the log shows the three runs, and the CSV holds them")
    try:
        wait.until(lambda d: len(d.find_elements(
            By.CSS_SELECTOR, "#log tbody tr[data-result='done']")) == 3)
    except Exception:
        fail("log rows: %d" % len(driver.find_elements(
            By.CSS_SELECTOR, "#log tbody tr")))
    logged = {row.find_elements(By.TAG_NAME, "td")[2].text
              for row in driver.find_elements(By.CSS_SELECTOR, "#log tbody tr")}
    if logged != set(cards):
        fail("devices in the log: %r" % logged)
    href = driver.find_element(By.ID, "csv").get_attribute("href")
    text = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(r => r.text()).then(done);", href)
    rows = list(csv.DictReader(io.StringIO(text)))
    if len(rows) != 3 or {r["device"] for r in rows} != set(cards) or \
            any(r["result"] != "done" for r in rows):
        fail("CSV: %r" % text)
    if any(not r["rootfs_sha256"] or r["rootfs_sectors"].split()[0] !=
           str(int(ROOTFS_SECTOR) - 1) for r in rows):
        fail("CSV rootfs columns: %r" % rows)
    if args.screenshot and not shot:
        driver.save_screenshot(args.screenshot)

    print("== every card holds what `tavorin fuse` writes")
    ref = bench.path("reference.img")
    with open(ref, "wb") as f:
        f.truncate(CARD_BYTES)
    subprocess.run([bench.tavorin, "fuse", "--yes", "--card", ref] +
                   bench.image_args(), check=True, stdout=subprocess.DEVNULL)
    for c in cards:
        if subprocess.run(["cmp", "-s", c, ref]).returncode != 0:
            fail("%s differs from what tavorin fuse writes" % c)

    bench.station.send_signal(signal.SIGTERM)
    if bench.station.wait(timeout=30) != 0:
        fail("the station ended with %d" % bench.station.returncode)
    print("ok")


if __name__ == "__main__":
    main()
