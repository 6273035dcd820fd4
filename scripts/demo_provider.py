#!/usr/bin/env python3
"""A loopback stand-in for an OpenAI-compatible chat-completions service.

DEMO ONLY: it runs no language model. It knows a handful of sample sentences,
mends "every days" in any sentence, and answers everything else by returning
the text unchanged, with a Chinese line that says so. Used by `scripts/run --demo` and by the desktop tests.

Prints "listening http://127.0.0.1:PORT/v1" once ready (PORT 0 picks a free
one). With --log FILE every request is appended as one JSON line.
"""
import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SAMPLES = {
    "She go to school every days.": ("She goes to school every day.", "她每天去上学。"),
    "I has a apple.": ("I have an apple.", "我有一个苹果。"),
    "He don't like coffee.": ("He doesn't like coffee.", "他不喜欢咖啡。"),
    "This sentence is already correct.": (
        "This sentence is already correct.",
        "这个句子已经是正确的。",
    ),
    "They was happy with the results.": (
        "They were happy with the results.",
        "他们对结果很满意。",
    ),
    # A model answer with control characters in it, as a misbehaving service
    # sends: the agent shows and applies it without them.
    "We was late again.": ("We were\u0000 late\u001b[0m again.", "我们又迟到了。"),
}

ANALYSIS = (
    "【演示服务，非真实模型】\n"
    "1. 语法要点：主语为第三人称单数时，一般现在时的谓语动词要加 -s。\n"
    "2. 用词：every 后接可数名词单数。\n"
    "3. 改写建议：保持句子简短清楚。"
)


def has_cjk(text):
    return re.search(r"[\u3400-\u9fff]", text) is not None


def both(text):
    text = text.strip()
    if text in SAMPLES:
        english, chinese = SAMPLES[text]
    elif "every days" in text:
        # Any sentence with this slip gets it mended, so that a long run of
        # distinct sentences (bench/soak.sh) has a correction to apply.
        english, chinese = text.replace("every days", "every day"), "（演示服务：未翻译）"
    elif has_cjk(text):
        english, chinese = "(demo service: no translation)", text
    else:
        english, chinese = text, "（演示服务：未翻译）"
    return json.dumps({"english": english, "chinese": chinese}, ensure_ascii=False)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        try:
            request = json.loads(body)
            messages = request["messages"]
            system, user = messages[0]["content"], messages[-1]["content"]
        except (ValueError, KeyError, IndexError, TypeError):
            self.reply(400, {"error": {"message": "demo provider: bad request"}})
            return
        kind = "both" if "JSON" in system else "analyze"
        if self.server.log_path:
            with self.server.lock, open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"kind": kind, "text": user, "path": self.path,
                                    "time": time.time()}, ensure_ascii=False) + "\n")
        if self.server.delay > 0:
            time.sleep(self.server.delay)
        content = both(user) if kind == "both" else ANALYSIS
        self.reply(200, {
            "id": "demo",
            "object": "chat.completion",
            "model": request.get("model", "demo"),
            "choices": [{"index": 0, "finish_reason": "stop",
                         "message": {"role": "assistant", "content": content}}],
        })

    def reply(self, status, payload):
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before each answer")
    parser.add_argument("--log", default="", help="append each request to this file")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.delay = args.delay
    server.log_path = args.log
    server.lock = threading.Lock()
    print(f"listening http://127.0.0.1:{server.server_address[1]}/v1", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
