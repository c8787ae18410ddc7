#!/usr/bin/python3
"""One run of an installed notifier (the Debian package's /usr/bin/QuorNotify64) with its real peers, as
.ci/package-test does it: it starts, connects, shows a push, and ends with status 0 on SIGTERM after the
release request. No player module is installed beside it, so the push is shown as a desktop notification
(on the run's private bus). The peers and the private network are those of the end-to-end tests.

    installed_run.py PROGRAM      (QN_KEEP_TEMP=1 keeps the run's home, with its settings, in $TMPDIR)
"""
import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devstack"))
from localstack import Stack, read_jsonl, registry_value, wait_for, work_in_private_net  # noqa: E402

TITLE = "설치된 알림"


def run(work, program):
    s = Stack(work, "installed", module="absent", program=program)
    try:
        proc = s.start_notifier()
        client_id = s.wait_connected()["id"]
        if proc.poll() is not None:
            raise AssertionError("the installed notifier ended early with %s" % proc.returncode)
        s.publish(client_id, {"push_type": "target_push",
                              "target_push": {"title": TITLE, "description": "패키지", "link": "https://example.invalid/p"}})
        shown = wait_for(lambda: [n for n in read_jsonl(s.notifications)
                                  if n.get("call") == "Notify" and n.get("summary") == TITLE],
                         what="the push as a desktop notification")[0]
        if (shown["body"], shown["appIcon"]) != ("패키지", "quornotify64"):
            raise AssertionError("the notification was %r" % shown)
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(20)
        if code != 0:
            raise AssertionError("the installed notifier ended with %d on SIGTERM" % code)
        release = [r for r in s.http_requests() if r["method"] == "PUT"]
        if not release or release[-1]["target"] != "/api/v1/app/pushclients/%s@windows" % client_id:
            raise AssertionError("no release request before the exit")
        if registry_value(s.config_home, "NotifySound") is None:
            raise AssertionError("the sound setting was not saved")
    finally:
        s.close()
    print("%s: started, showed the push, ended with 0 on SIGTERM; home %s" % (program, s.home))


def main():
    program = os.path.abspath(sys.argv[1])
    work = work_in_private_net(__file__, "qn-package-")
    run(work, program)


if __name__ == "__main__":
    main()
