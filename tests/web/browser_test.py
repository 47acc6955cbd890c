#!/usr/bin/python3
"""The web client in headless Chromium against a real daemon with a small generated library
and the null output. Usage: browser_test.py QLX_BINARY ARTEFACT_DIR"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

TIMEOUT = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_library(music):
    """Three tagged FLAC songs of 40 s in two albums, made with sox and flac."""
    songs = [("ArtistA", "Album One", 1, "First Light"), ("ArtistA", "Album One", 2, "Second Wind"),
             ("ArtistB", "Other Album", 1, "Third Stone")]
    for i, (artist, album, track, title) in enumerate(songs):
        d = os.path.join(music, artist, album)
        os.makedirs(d, exist_ok=True)
        wav = os.path.join(d, "t.wav")
        subprocess.run(["sox", "-q", "-n", "-r", "22050", "-c", "1", "-b", "16", wav,
                        "synth", "40", "sine", str(300 + 100 * i), "vol", "0.2"], check=True)
        subprocess.run(["flac", "-s", "-f", "-T", "TITLE=" + title, "-T", "ARTIST=" + artist,
                        "-T", "ALBUM=" + album, "-T", "TRACKNUMBER=%d" % track,
                        "-o", os.path.join(d, "%d.flac" % track), wav], check=True)
        os.remove(wav)


class LineClient:
    """An ordinary client of the line protocol over TCP."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rwb")
        assert self.file.readline().startswith(b"OK QLX")

    def command(self, line):
        self.file.write(line.encode() + b"\n")
        self.file.flush()
        out = {}
        while True:
            reply = self.file.readline().decode().rstrip("\n")
            if reply == "OK":
                return out
            if reply.startswith("ACK"):
                raise RuntimeError(reply)
            key, _, value = reply.partition(": ")
            out.setdefault(key, value)


def wait_until(what, predicate, timeout=TIMEOUT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def main():
    binary, artefacts = sys.argv[1], sys.argv[2]
    os.makedirs(artefacts, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="qlx-web-")
    daemon = driver = None
    try:
        music = os.path.join(tmp, "music")
        make_library(music)
        os.makedirs(os.path.join(tmp, "playlists"))
        port, http_port = free_port(), free_port()
        conf = os.path.join(tmp, "qlx.conf")
        with open(conf, "w") as f:
            f.write('music_directory "%s"\ndb_file "%s/db"\nplaylist_directory "%s/playlists"\n'
                    'state_file "%s/state"\nbind_to_address "127.0.0.1"\nport "%d"\n'
                    'http_port "%d"\nmixer_type "software"\n'
                    'audio_output {\n\ttype "null"\n\tname "Null output"\n}\n'
                    % (music, tmp, tmp, tmp, port, http_port))
        log = open(os.path.join(tmp, "log"), "w")
        daemon = subprocess.Popen([binary, "--no-daemon", "--stdout", conf], stdout=log,
                                  stderr=subprocess.STDOUT, cwd=tmp, env=dict(os.environ, HOME=tmp))
        tcp = wait_until("the daemon", lambda: try_connect(port))
        wait_until("the database", lambda: tcp.command("stats").get("songs") == "3")

        options = webdriver.ChromeOptions()
        for arg in ["--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--window-size=1100,900",
                    "--user-data-dir=" + os.path.join(tmp, "chromium")]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.binary_location = "/usr/bin/chromium"
        service = Service(executable_path="/usr/bin/chromedriver",
                          log_path=os.path.join(tmp, "chromedriver.log"))
        driver = webdriver.Chrome(options=options, service=service)
        wait = WebDriverWait(driver, TIMEOUT)
        text = lambda id_: driver.find_element(By.ID, id_).text

        def click(css):
            wait.until(EC.element_to_be_clickable((By.CSS_SELECTOR, css))).click()

        def tab(name):
            click('#tabs button[data-view="%s"]' % name)

        def item(list_id, label):
            xpath = ('//*[@id="%s"]/li[.//span[@class="name" and normalize-space()="%s"]]'
                     % (list_id, label))
            return wait.until(EC.element_to_be_clickable((By.XPATH, xpath)))

        def queue_titles():
            return [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#queue li .name")]

        driver.get("http://127.0.0.1:%d/" % http_port)
        wait.until(lambda d: text("conn") == "connected")

        # Browse to an album and add it.
        tab("artists")
        item("artist-list", "ArtistA").click()
        item("artist-list", "Album One").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#artist-list li.song")) == 2)
        click("#artist-add")
        tab("queue")
        wait.until(lambda d: queue_titles() == ["First Light", "Second Wind"])

        # Play: the title shows and the elapsed time moves.
        click("#play")
        wait.until(lambda d: text("title") == "First Light")
        assert text("artist") == "ArtistA" and text("album") == "Album One"
        wait.until(lambda d: text("elapsed") not in ("0:00", "0:01"))
        first = text("elapsed")
        wait.until(lambda d: text("elapsed") != first)

        # Pause: the daemon pauses and the elapsed time stands still.
        click("#pause")
        wait_until("pause", lambda: tcp.command("status")["state"] == "pause")
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-state") == "pause")
        held = text("elapsed")
        time.sleep(1.5)
        assert text("elapsed") == held, (held, text("elapsed"))

        # Seek with the bar.
        driver.execute_script(
            "const s = document.getElementById('seek'); s.value = 30;"
            "s.dispatchEvent(new Event('input')); s.dispatchEvent(new Event('change'));")
        wait_until("the seek", lambda: 29 <= float(tcp.command("status").get("elapsed", 0)) < 35)
        wait.until(lambda d: text("elapsed") == "0:30")

        # Volume.
        driver.execute_script(
            "const v = document.getElementById('volume'); v.value = 35;"
            "v.dispatchEvent(new Event('change'));")
        wait_until("the volume", lambda: tcp.command("status")["volume"] == "35")

        # Search.
        tab("search")
        box = driver.find_element(By.ID, "search-input")
        box.send_keys("third", Keys.ENTER)
        item("search-results", "Third Stone")
        assert len(driver.find_elements(By.CSS_SELECTOR, "#search-results li.song")) == 1

        # A change made by a second, ordinary client shows without reloading.
        tcp.command('add "ArtistB/Other Album/1.flac"')
        tcp.command("random 1")
        tab("queue")
        wait.until(lambda d: queue_titles() == ["First Light", "Second Wind", "Third Stone"])
        wait.until(lambda d: "on" in d.find_element(By.ID, "random").get_attribute("class"))
        tcp.command("random 0")
        wait.until(lambda d: "on" not in d.find_element(By.ID, "random").get_attribute("class"))

        # The main view, playing, kept as an artefact.
        tcp.command("play 1")
        wait.until(lambda d: text("title") == "Second Wind")
        time.sleep(1.2)
        driver.save_screenshot(os.path.join(artefacts, "web_client.png"))
        driver.set_window_size(390, 844)
        time.sleep(0.3)
        driver.save_screenshot(os.path.join(artefacts, "web_client_phone.png"))
        driver.set_window_size(1100, 900)

        # Save the queue as a stored playlist, empty the queue, load it back.
        tab("playlists")
        driver.find_element(By.ID, "pl-name").send_keys("evening", Keys.ENTER)
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#pl-list li[data-name="evening"]'))
        tcp.command("clear")
        tab("queue")
        wait.until(lambda d: queue_titles() == [])
        tab("playlists")
        click('#pl-list li[data-name="evening"] .load')
        tab("queue")
        wait.until(lambda d: queue_titles() == ["First Light", "Second Wind", "Third Stone"])
        assert tcp.command("status")["playlistlength"] == "3"

        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors
        print("browser test passed; screenshots in", artefacts)
    finally:
        if driver is not None:
            driver.quit()
        if daemon is not None:
            daemon.terminate()
            try:
                daemon.wait(10)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
            if daemon.returncode != 0:
                sys.stdout.write(open(os.path.join(tmp, "log")).read())
        shutil.rmtree(tmp, ignore_errors=True)


def try_connect(port):
    try:
        return LineClient(port)
    except OSError:
        return None


if __name__ == "__main__":
    main()
