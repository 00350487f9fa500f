"""Parses DIDL-Lite documents with GUPnP-AV's parser (run with the system
Python, which has python3-gi): one JSON text of a document per line on
standard input, one JSON result per line on standard output: the list of
objects the parser saw, or {"error": text} when it refused the document."""

import json
import sys

import gi

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GLib, GUPnPAV  # noqa: E402


def resource(res):
    info = res.get_protocol_info()
    return {
        "uri": res.get_uri(),
        "size": res.get_size64(),
        "duration": res.get_duration(),
        "bitrate": res.get_bitrate(),
        "sample_freq": res.get_sample_freq(),
        "audio_channels": res.get_audio_channels(),
        "width": res.get_width(),
        "height": res.get_height(),
        "protocol": info.get_protocol() if info else None,
        "mime": info.get_mime_type() if info else None,
        "profile": info.get_dlna_profile() if info else None,
    }


def parse(document):
    parser = GUPnPAV.DIDLLiteParser()
    objects = []

    def seen(_parser, obj):
        entry = {
            "kind": "container" if isinstance(obj, GUPnPAV.DIDLLiteContainer) else "item",
            "id": obj.get_id(),
            "parent_id": obj.get_parent_id(),
            "title": obj.get_title(),
            "class": obj.get_upnp_class(),
            "restricted": obj.get_restricted(),
            "creator": obj.get_creator(),
            "date": obj.get_date(),
            "res": [resource(r) for r in obj.get_resources()],
        }
        if entry["kind"] == "container":
            entry["child_count"] = obj.get_child_count()
        objects.append(entry)

    parser.connect("object-available", seen)
    try:
        parser.parse_didl(document)
    except GLib.Error as e:
        return {"error": e.message}
    return objects


def main():
    for line in sys.stdin:
        print(json.dumps(parse(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
