#!/usr/bin/python3
"""Runs the notifier as built against the local stack and shows what the player displays.

The broker, the push service and the signed dev player module run with the notifier in a private
network whose trust store holds this run's test roots (build/local/). A sample push is sent at once;
each line typed afterwards is sent as one more push. Ctrl-C ends the notifier through its normal
shutdown and then the stack.
"""
import os
import select
import signal
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from localstack import BUILD, Stack, call_in_private_net, wait_for  # noqa: E402

stop_requested = False


def on_signal(signum, frame):
    global stop_requested
    stop_requested = True


def show_new_notifications(stack, seen):
    shown = stack.calls_named("ShowNotification")
    for n in shown[seen:]:
        print("  the player displayed: [%s] %s — %s (%d ms)" % (
            "live" if n["live"] else "notice", n["title"], n["text"], n["showTimeMs"]), flush=True)
    return len(shown)


def inside(work):
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    stack = Stack(work, "run", logged_in=True)
    try:
        print("broker on 127.0.0.1:1883, push service on https://127.0.0.1:8443, player module signed",
              flush=True)
        notifier = stack.start_notifier()
        client_id = stack.wait_connected()["id"]
        print("notifier running (pid %d), connected as %s" % (notifier.pid, client_id), flush=True)
        stack.publish(client_id, {"push_type": "all_push", "all_push": {
            "title": "오르빅TV 공지", "description": "로컬 스택에서 보낸 첫 알림입니다.",
            "link": "live://127.0.0.1/?livelinkid=1", "uniqMessageId": 1}})
        wait_for(lambda: stack.calls_named("ShowNotification"), what="the sample push")
        seen = show_new_notifications(stack, 0)
        print("type a line and Enter to send it as a push; Ctrl-C to end", flush=True)
        interactive = sys.stdin is not None and os.isatty(sys.stdin.fileno()) if sys.stdin else False
        message_id = 1
        while not stop_requested and notifier.poll() is None:
            ready = select.select([sys.stdin], [], [], 0.2)[0] if interactive else time.sleep(0.2)
            if ready:
                line = sys.stdin.readline()
                if not line:
                    interactive = False
                    continue
                message_id += 1
                stack.publish(client_id, {"push_type": "all_push", "all_push": {
                    "title": "로컬 알림", "description": line.strip(), "uniqMessageId": message_id}})
            seen = show_new_notifications(stack, seen)
        if notifier.poll() is None:
            notifier.send_signal(signal.SIGTERM)
        code = notifier.wait(30)
        releases = [r for r in stack.http_requests() if r["method"] == "PUT"]
        print("notifier ended with %d; last request: %s %s" % (
            code, releases[-1]["method"] if releases else "-", releases[-1]["target"] if releases else "-"))
        return 0 if code == 0 else 1
    finally:
        stack.close()


def main():
    work = os.environ.get("QN_LOCAL_WORK")
    if work:
        sys.exit(inside(work))
    for f in ("QuorNotify64", "tools/devplayer/QuorPlayer64.dll"):
        if not os.path.exists(os.path.join(BUILD, f)):
            sys.exit("build the program first: bash .ci/setup")
    work = os.path.join(BUILD, "local")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, QN_LOCAL_WORK=work)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the stack inside ends itself on Ctrl-C
    sys.exit(call_in_private_net(work, __file__, env))


if __name__ == "__main__":
    main()
