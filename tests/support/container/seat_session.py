#!/usr/bin/python3
"""A user logged on at seat0 with a display, as a login manager makes one.

    seat_session.py USER DISPLAY [--env NAME=VALUE]... [-- PROGRAM ARG...]

Run as root. Opens a PAM "login" session for USER at DISPLAY on seat0, writes an X cookie to the
user's ~/.Xauthority and becomes Xvfb on DISPLAY as that user: the same process, so Xvfb is the
session's leader and carries XAUTHORITY, and logind records the display. A PROGRAM is started in the
session as USER once the display's socket exists. Prints "session ID" once the session is open.
"""

import ctypes
import ctypes.util
import os
import pwd
import sys
import time

PAM_TTY = 3
PAM_XDISPLAY = 11


def fail(text):
    print("seat_session: " + text, flush=True)
    sys.exit(1)


class PamMessage(ctypes.Structure):
    _fields_ = [("msg_style", ctypes.c_int), ("msg", ctypes.c_char_p)]


class PamResponse(ctypes.Structure):
    _fields_ = [("resp", ctypes.c_char_p), ("resp_retcode", ctypes.c_int)]


CONV_FUNC = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(PamMessage)),
                             ctypes.POINTER(ctypes.POINTER(PamResponse)), ctypes.c_void_p)


class PamConv(ctypes.Structure):
    _fields_ = [("conv", CONV_FUNC), ("appdata_ptr", ctypes.c_void_p)]


libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
libc.calloc.restype = ctypes.c_void_p
libc.calloc.argtypes = [ctypes.c_size_t, ctypes.c_size_t]
pam = ctypes.CDLL("libpam.so.0")
pam.pam_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(PamConv),
                          ctypes.POINTER(ctypes.c_void_p)]
pam.pam_set_item.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
pam.pam_putenv.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pam.pam_open_session.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_getenv.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
pam.pam_getenv.restype = ctypes.c_char_p
pam.pam_strerror.argtypes = [ctypes.c_void_p, ctypes.c_int]
pam.pam_strerror.restype = ctypes.c_char_p


@CONV_FUNC
def answer(count, messages, responses, data):
    # Nothing is asked for in a session without authentication; notices (a motd) get empty answers,
    # which PAM frees, hence calloc.
    block = libc.calloc(max(count, 1), ctypes.sizeof(PamResponse))
    if not block:
        return 5  # PAM_BUF_ERR
    responses[0] = ctypes.cast(block, ctypes.POINTER(PamResponse))
    return 0


def drop_to(user):
    os.setgroups(os.getgrouplist(user.pw_name, user.pw_gid))
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)
    if os.getuid() != user.pw_uid or os.geteuid() != user.pw_uid:
        raise OSError("still root")


def write_cookie(user, path, display):
    pid = os.fork()
    if pid == 0:
        try:
            drop_to(user)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
            os.execv("/usr/bin/xauth", ["xauth", "-q", "-f", path, "add", display, ".", os.urandom(16).hex()])
        finally:
            os._exit(127)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def session_fd(session):
    # logind ends the session when this fd closes: the leader must keep it across exec.
    want = "/run/systemd/sessions/%s.ref" % session
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + name) == want:
                return int(name)
        except OSError:
            pass
    return None


def main():
    args = sys.argv[1:]
    program = []
    if "--" in args:
        program = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    if len(args) < 2:
        fail("usage: seat_session.py USER DISPLAY [--env NAME=VALUE]... [-- PROGRAM ARG...]")
    name, display = args[0], args[1]
    extra = {}
    rest = args[2:]
    while rest:
        if rest[0] != "--env" or len(rest) < 2 or "=" not in rest[1]:
            fail("bad argument " + rest[0])
        key, _, value = rest[1].partition("=")
        extra[key] = value
        rest = rest[2:]
    user = pwd.getpwnam(name)
    number = display.lstrip(":").split(".")[0]

    kinds = {"XDG_SEAT": "seat0", "XDG_SESSION_TYPE": "x11", "XDG_SESSION_CLASS": "user"}
    os.environ.update(kinds)
    handle = ctypes.c_void_p()
    conv = PamConv(answer, None)
    rc = pam.pam_start(b"login", name.encode(), ctypes.byref(conv), ctypes.byref(handle))
    if rc != 0:
        fail("pam_start: %d" % rc)
    for item in (PAM_TTY, PAM_XDISPLAY):
        pam.pam_set_item(handle, item, ctypes.c_char_p(display.encode()))
    for key, value in kinds.items():
        pam.pam_putenv(handle, ("%s=%s" % (key, value)).encode())
    rc = pam.pam_open_session(handle, 0)
    if rc != 0:
        fail("pam_open_session: " + pam.pam_strerror(handle, rc).decode())
    session = (pam.pam_getenv(handle, b"XDG_SESSION_ID") or b"").decode()
    runtime = (pam.pam_getenv(handle, b"XDG_RUNTIME_DIR") or b"").decode()
    if not session:
        fail("logind made no session")
    fd = session_fd(session)
    if fd is None:
        fail("no fd of session " + session)
    os.set_inheritable(fd, True)

    xauthority = os.path.join(user.pw_dir, ".Xauthority")
    if write_cookie(user, xauthority, display):
        fail("xauth failed")

    env = {
        "HOME": user.pw_dir, "USER": user.pw_name, "LOGNAME": user.pw_name,
        "PATH": "/usr/local/bin:/usr/bin:/bin", "SHELL": "/bin/sh", "DISPLAY": display,
        "XAUTHORITY": xauthority, "XDG_SESSION_ID": session, "XDG_RUNTIME_DIR": runtime,
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
    }
    env.update(kinds)
    print("session %s" % session, flush=True)

    if program:
        env_program = dict(env)
        env_program.update(extra)
        if os.fork() == 0:
            try:
                os.close(fd)
                socket = "/tmp/.X11-unix/X" + number
                end = time.monotonic() + 30
                while not os.path.exists(socket) and time.monotonic() < end:
                    time.sleep(0.05)
                drop_to(user)
                os.chdir(user.pw_dir)
                os.execve(program[0], program, env_program)
            finally:
                os._exit(127)

    drop_to(user)
    os.chdir(user.pw_dir)
    os.execve("/usr/bin/Xvfb", ["Xvfb", display, "-auth", xauthority, "-nolisten", "tcp", "-noreset",
                                "-screen", "0", "1280x720x24"], env)


main()
