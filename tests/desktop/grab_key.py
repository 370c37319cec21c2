"""Holds a global grab of one key combination on the root window, as another program would,
until its standard input closes. Usage: grab_key.py MODIFIERS KEYSYM (e.g. "control+alt" "k")."""
import ctypes
import sys

MASKS = {"shift": 1, "control": 4, "alt": 8, "super": 64}
LOCK, NUM_LOCK = 2, 16
GRAB_MODE_ASYNC = 1

xlib = ctypes.cdll.LoadLibrary("libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XStringToKeysym.restype = ctypes.c_ulong
xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

display = xlib.XOpenDisplay(None)
if not display:
    sys.exit("grab_key: cannot open the display")
modifiers = 0
for name in sys.argv[1].split("+"):
    modifiers |= MASKS[name]
keycode = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(sys.argv[2].encode()))
if not keycode:
    sys.exit("grab_key: unknown key " + sys.argv[2])
root = xlib.XDefaultRootWindow(display)
# With and without Caps Lock and Num Lock, as hotkey libraries grab them.
for extra in (0, LOCK, NUM_LOCK, LOCK | NUM_LOCK):
    xlib.XGrabKey(display, keycode, modifiers | extra, root, 1, GRAB_MODE_ASYNC, GRAB_MODE_ASYNC)
xlib.XSync(display, 0)
print("grabbed", flush=True)
sys.stdin.read()
