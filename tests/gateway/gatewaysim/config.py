"""The simulator's configuration: defaults, merged with a JSON file."""
import copy
import json

# Keys as the gateway hands them out: raw characters, 20 for HMAC-SHA1, 16 for AES-128.
DEFAULT_SA = {
    "OUT": {"SPI": 0x1001, "AuthKey": "out-auth-key-0123456", "EncKey": "out-enc-key-0123"},
    "IN": {"SPI": 0x2002, "AuthKey": "in-auth-key-01234567", "EncKey": "in-enc-key-01234"},
}

DEFAULTS = {
    "control": {"host": "127.0.0.1", "port": 0},
    # The policy text: checks off, no periodic re-check, no device classes, no lines.
    "replies": {
        "SSLVPN_IP_SEC_DETECT_REQUEST": {
            "name": "SSLVPN_SEC_POLICY",
            "body": "<body>000\r\n0\r\n</body>",
        },
        "action/TunnelInfo": {
            "name": "SSLVPN_IP_TUNNEL_INFO",
            "json": {
                "Result": 0,
                "VirIP": "10.99.0.2",
                "VirMask": "255.255.255.0",
                "OnlyVPN": 0,
                "TCPTunnel": 1,
                "EnableLog": 0,
                "EnableForm": 0,
                "DNS": {"Main": "10.99.0.53", "Spare": ""},
            },
        },
        "action/UserResource": {
            "name": "SSLVPN_IP_USER_RESOURCE",
            "json": {"Result": 0, "ResourceGroups": []},
        },
        "SSLVPN_IP_USBKEY_INFO_REQUEST": {"name": "SSLVPN_USBKEY_NO_USABLE_CFG",
                                          "body": "<html><body></body></html>"},
        "action/SAInfo": {"name": "SSLVPN_IP_SA_INFO", "json": None},
    },
    # The host security policy: its text between "<body>" and "</body>" of the policy
    # reply; null leaves the configured reply (checks off) as it is.
    "policy": None,
    # The answer to each keep-alive; null keeps the gateway silent.
    "keepalive_reply": {"name": "SSLVPN_IP_SERVER_KEEP_ALIVE", "body": ""},
    "sa": DEFAULT_SA,
    # The UDP data ports (first, later); 0 picks a free port. "answer" says which ports
    # answer a sync; "echo" sends every packet back protected; "answer_pings" answers
    # every IPv4 ICMP echo request with its reply, from the address it was sent to.
    "udp": {"host": "127.0.0.1", "ports": [0, 0], "answer": [True, True],
            "sync_answer": "RECV", "echo": False, "quiet": False, "answer_pings": False},
    # The TCP data tunnel: "echo" sends every packet back as SSLVPN_IP_DATA.
    "tcp": {"echo": False},
    # Session ids a data connection may carry; null takes any. A list also receives
    # the sessions the login side grants.
    "sessions": None,
    # The TLS side: "ca_dir" names a folder of the test authority (ca.py) that issues
    # the gateway's certificate and the users' certificates; none makes one in memory.
    "tls": {"ca_dir": None},
    # The HTTPS login side's defaults (login.py DEFAULTS): accounts, SMS code, ...
    "login": {},
}


def merge(base, extra):
    """Merges extra into base, key by key through nested objects; returns base."""
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(base.get(key), dict):
            merge(base[key], value)
        else:
            base[key] = value
    return base


def load(path=None):
    config = copy.deepcopy(DEFAULTS)
    if path:
        with open(path, "r", encoding="utf-8") as f:
            merge(config, json.load(f))
    sainfo = config["replies"].get("action/SAInfo")
    if sainfo is not None and sainfo.get("json") is None and "body" not in sainfo:
        sainfo["json"] = dict({"Result": 0}, **copy.deepcopy(config["sa"]))
    return config
