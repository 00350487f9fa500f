"""A GUPnP control point (run with the system Python, which has python3-gi):
discovers the MediaServer:1 on an interface, subscribes to its
ContentDirectory events, runs the Browse and Search queries given as one
JSON list on standard input and prints one JSON object: the device's
friendly name and UDN, each query's result (or its error) and the first
SystemUpdateID event.

    gupnp_cp.py INTERFACE ADDRESS TIMEOUT < queries.json

A query is ["Browse", object id, flag, filter, start, count, sort] or
["Search", container id, criteria, filter, start, count, sort]."""

import json
import sys

import gi

gi.require_version("GUPnP", "1.6")
gi.require_version("GSSDP", "1.6")
from gi.repository import Gio, GLib, GObject, GSSDP, GUPnP  # noqa: E402

DEVICE = "urn:schemas-upnp-org:device:MediaServer:1"
CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
OUT = ["Result", "NumberReturned", "TotalMatches", "UpdateID"]


def run_query(proxy, query):
    kind, object_id, second, filter_, start, count, sort = query
    names = ["ObjectID" if kind == "Browse" else "ContainerID", "BrowseFlag" if kind == "Browse" else "SearchCriteria",
             "Filter", "StartingIndex", "RequestedCount", "SortCriteria"]
    values = []
    for value in (object_id, second, filter_, start, count, sort):
        v = GObject.Value()
        v.init(GObject.TYPE_UINT if isinstance(value, int) else GObject.TYPE_STRING)
        v.set_value(value)
        values.append(v)
    action = GUPnP.ServiceProxyAction.new_from_list(kind, names, values)
    try:
        proxy.call_action(action, None)
        ok, values = action.get_result_list(OUT, [str, int, int, int])
    except GLib.Error as e:
        return {"error": e.code, "message": e.message}
    if not ok:
        return {"error": -1}
    return dict(zip(OUT, values))


def main():
    interface, address, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
    queries = json.load(sys.stdin)
    loop = GLib.MainLoop()
    out = {"found": False}
    state = {"done": False}

    def finish():
        if out.get("results") is not None and "event" in out and not state["done"]:
            state["done"] = True
            loop.quit()

    def on_event(proxy, variable, value):
        out.setdefault("event", value)
        finish()

    def on_device(cp, device):
        if out["found"]:
            return
        out.update(found=True, name=device.get_friendly_name(), udn=device.get_udn())
        proxy = device.get_service(CDS)
        state["proxy"] = proxy
        out["results"] = [run_query(proxy, q) for q in queries]
        # Subscribed once the queries are done: the synchronous calls above
        # would hold back the subscription's own request.
        proxy.add_notify("SystemUpdateID", GObject.TYPE_UINT, on_event)
        proxy.set_subscribed(True)
        finish()

    # The address its requests leave from: the device sends events only to
    # the host that subscribed.
    context = GUPnP.Context.new_full(interface, Gio.InetAddress.new_from_string(address), 0,
                                     GSSDP.UDAVersion.VERSION_1_0)
    cp = GUPnP.ControlPoint.new(context, DEVICE)
    cp.connect("device-proxy-available", on_device)
    cp.set_active(True)
    GLib.timeout_add(int(timeout * 1000), loop.quit)
    loop.run()
    print(json.dumps(out))


if __name__ == "__main__":
    main()
