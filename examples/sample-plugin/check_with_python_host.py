"""Loads the sample plug-in from Python through its C entry points, as a foreign host would, and
checks its answers. Usage: check_with_python_host.py <path of libvorn_plugin_sample.so>"""

import ctypes
import json
import sys

plugin = ctypes.CDLL(sys.argv[1])
# The boundary allocator lives in libVorn, which the plug-in pulled in.
plugin.vornTaskMemFree.argtypes = [ctypes.c_void_p]
plugin.pendraPluginInit.restype = ctypes.c_void_p
plugin.pendraPluginInit.argtypes = [ctypes.c_char_p]
plugin.pendraPluginCall.restype = None
plugin.pendraPluginCall.argtypes = [ctypes.c_char_p, ctypes.c_size_t] * 3 + [
    ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)]
plugin.pendraPluginDeinit.restype = None

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                            ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(ctypes.c_size_t))


@CALLBACK
def platform_callback(*_):
    raise SystemExit("the sample plug-in does not call the platform during this check")


def call(reference, operation, params):
    reply = ctypes.c_void_p()
    length = ctypes.c_size_t()
    args = [reference.encode(), operation.encode(), params.encode()]
    plugin.pendraPluginCall(args[0], len(args[0]), args[1], len(args[1]), args[2], len(args[2]),
                            ctypes.byref(reply), ctypes.byref(length))
    text = ctypes.string_at(reply.value, length.value).decode()
    plugin.vornTaskMemFree(reply)
    return json.loads(text)


def check(condition, what):
    if not condition:
        raise SystemExit("failed: " + what)


address = "%016X" % ctypes.cast(platform_callback, ctypes.c_void_p).value
reply_pointer = plugin.pendraPluginInit(json.dumps({"quitEvent": 0, "platformCallback": address}).encode())
init = json.loads(ctypes.string_at(reply_pointer).decode())
plugin.vornTaskMemFree(reply_pointer)
check(init["result"] == 0, "init result")
check(init["data"]["name"] == "Sample", "plug-in name")
check({"reference": "Echo", "interfaces": ["Echo"]} in init["data"]["services"], "Echo service listed")

check(call("Echo", "echo", '{"a":[1,"\u00e9"]}') == {"result": 0, "data": {"a": [1, "\u00e9"]}}, "echo")
check(call("Echo", "reverse", '{"text":"abc \u00e9"}') == {"result": 0, "data": {"text": "\u00e9 cba"}}, "reverse")
error = call("Echo", "reverse", "{}")
check(error["result"] == 1359 and error["errRef"] == "invalidOperation", "reverse without text")
error = call("Echo", "nope", "")
check(error["errMsg"] == "Unknown operation | Echo.nope" and error["errRef"] == "Echo", "unknown operation")

plugin.pendraPluginDeinit()
check(call("Echo", "echo", "1")["errMsg"].startswith("Invalid operation"), "call after deinit refused")
print("sample plug-in answered as expected")
