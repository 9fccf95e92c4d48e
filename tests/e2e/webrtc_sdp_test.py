"""Chromium takes the session descriptions we synthesise, from both sides of a dial: as the
dialler it applies its own offer carrying our fragment and then our listener's answer, and as the
listener it applies our dialler's offer and answers it."""

import json
import subprocess
import unittest

import harness
from harness import Browser


def in_fresh_connection(steps):
    """A script that runs `steps` on a new connection `pc`: a rejection comes back as its message,
    success as the descriptions chromium holds and whether it set up a data-channel transport."""
    return """
const args = arguments, done = args[args.length - 1];
(async () => {
  const pc = new RTCPeerConnection();
  try {
    %s
    done({error: null, state: pc.signalingState, local: pc.localDescription.sdp,
          remote: pc.remoteDescription.sdp, sctp: pc.sctp !== null});
  } catch (e) {
    done({error: String(e)});
  } finally {
    pc.close();
  }
})();
""" % steps


# Its own offer, ICE credentials rewritten to our fragment (args[0]), then our answer (args[1]).
DIAL = in_fresh_connection("""
    pc.createDataChannel("");
    const offer = await pc.createOffer();
    const sdp = offer.sdp.replace(/a=ice-ufrag:[^\\r\\n]*/, "a=ice-ufrag:" + args[0])
                         .replace(/a=ice-pwd:[^\\r\\n]*/, "a=ice-pwd:" + args[0]);
    await pc.setLocalDescription({type: "offer", sdp});
    await pc.setRemoteDescription({type: "answer", sdp: args[1]});
""")

# Our offer (args[0]) as the remote description, then its own answer.
LISTEN = in_fresh_connection("""
    await pc.setRemoteDescription({type: "offer", sdp: args[0]});
    await pc.setLocalDescription(await pc.createAnswer());
""")


def application_port(sdp):
    """The port of the data-channel section; 0 would mean chromium refused the section."""
    for line in sdp.splitlines():
        if line.startswith("m=application "):
            return int(line.split()[1])
    return None


class SynthesisedDescriptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        printed = subprocess.run([harness.ARGS.printer, harness.ARGS.certificate], check=True,
                                 capture_output=True, text=True, timeout=30)
        cls.dialled = json.loads(printed.stdout)
        cls.browser = Browser()
        cls.browser.driver.set_script_timeout(20)
        cls.browser.driver.get("about:blank")

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def test_as_dialler_takes_our_fragment_and_the_listeners_answer(self):
        for d in self.dialled:
            with self.subTest(address=d["address"]):
                got = self.browser.driver.execute_async_script(DIAL, d["ufrag"], d["server"])
                self.assertIsNone(got["error"])
                self.assertEqual(got["state"], "stable")
                self.assertIn("a=ice-ufrag:" + d["ufrag"], got["local"].splitlines())
                self.assertIn("a=ice-pwd:" + d["ufrag"], got["local"].splitlines())
                self.assertTrue(got["sctp"], "no data-channel transport negotiated")
                # The answer's parameters, its host candidate among them, were kept.
                remote = got["remote"]
                self.assertIn("a=ice-ufrag:" + d["ufrag"], remote.splitlines())
                self.assertIn("a=setup:passive", remote.splitlines())
                self.assertRegex(remote, r"a=candidate:1 1 (?i:udp) 1 " + d["address"] + " ")

    def test_as_listener_answers_our_diallers_offer(self):
        for d in self.dialled:
            with self.subTest(address=d["address"]):
                got = self.browser.driver.execute_async_script(LISTEN, d["client"])
                self.assertIsNone(got["error"])
                self.assertEqual(got["state"], "stable")
                self.assertTrue(got["sctp"], "no data-channel transport negotiated")
                self.assertNotEqual(application_port(got["local"]), 0,
                                    "the data-channel section was refused")
                self.assertIn("a=ice-ufrag:" + d["ufrag"], got["remote"].splitlines())

    # Runs last (unittest orders by name), so it sees what both roles logged.
    def test_no_console_error(self):
        self.assertEqual(self.browser.console_errors(), [])


if __name__ == "__main__":
    harness.main("printer", "certificate")
