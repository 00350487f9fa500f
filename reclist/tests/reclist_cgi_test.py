"""reclist as a CGI program of a real web server (lighttpd with mod_cgi on loopback)."""

import json
import os
import subprocess

import testkit

RECLIST = testkit.binary("reclist/reclist")


class CgiServerTest(testkit.TempDirTest):
    def setUp(self):
        super().setUp()
        root = self.path("rec")
        os.makedirs(os.path.join(root, "video7", ".rec"))
        for name, mtime in (("VGA.1700000000.morning.mp4", 1700000600), ("VGA.1700003600.noon.mp4", 1700004000)):
            path = os.path.join(root, "video7", name)
            open(path, "w").close()
            os.utime(path, (mtime, mtime))
        meta = os.path.join(root, "video7", ".meta.VGA.1700003600.noon.mp4")
        os.makedirs(meta)
        with open(os.path.join(meta, "ATTR_NAME"), "w") as f:
            f.write("Noon \\ \"show\"")
        profile = self.path("default.cf")
        with open(profile, "w") as f:
            f.write("##config file, version 1\n0:0:tapenode:REC_ROOT_PATH:0:%s\n" % root)
        self.root = root

        www = self.path("www")
        os.makedirs(os.path.join(www, "cgi-bin"))
        os.symlink(RECLIST, os.path.join(www, "cgi-bin", "reclist"))
        env_pairs = {"CONFIG_PROFILE": profile, "FACTORY_PROFILE": self.path("none.cf"), "TZ": "UTC"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if key in os.environ:
                env_pairs[key] = os.environ[key]
        conf = self.path("lighttpd.conf")

        def serve(port):
            with open(conf, "w") as f:
                f.write('server.modules = ("mod_setenv", "mod_cgi")\n')
                f.write('server.document-root = "%s"\n' % www)
                f.write('server.bind = "127.0.0.1"\nserver.port = %d\n' % port)
                f.write('server.errorlog = "%s"\n' % self.path("error.log"))
                f.write('$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }\n')
                f.write("setenv.set-environment = (%s)\n" %
                        ", ".join('"%s" => "%s"' % kv for kv in env_pairs.items()))
            return self.start(["lighttpd", "-D", "-f", conf])
        self.port, self.server = testkit.start_listening(serve)

    def get(self, query):
        url = "http://127.0.0.1:%d/cgi-bin/reclist?%s" % (self.port, query)
        r = subprocess.run(["curl", "-s", "-i", "--max-time", "20", url], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("\n\n", r.stdout, r.stdout + open(self.path("error.log")).read())
        head, body = r.stdout.split("\n\n", 1)
        return head, body

    def test_answers_json_for_channel(self):
        head, body = self.get("from=1700000300&to=1700009999&channelid=7")
        self.assertIn("HTTP/1.1 200", head)
        self.assertIn("Content-type: application/json", head.replace("Content-Type", "Content-type"))
        doc = json.loads(body)
        self.assertEqual(doc["total_files"], 2)
        self.assertEqual(doc["storage_id"], self.root + "/video7")
        files = doc["files"]
        self.assertEqual([f.get("name") for f in files], ['Noon \\ "show"', None, "morning_Nov14_22-13-20"])
        self.assertEqual(files[0]["start"], 1700003600)
        self.assertEqual(files[2]["end"], 1700000600)

    def test_bad_channel_gets_the_empty_answer(self):
        for query in ("channelid=..%2fvideo7", "channelid=7%2f..", "channelid=seven", "from=1"):
            with self.subTest(query=query):
                head, body = self.get(query)
                self.assertIn("HTTP/1.1 200", head)
                self.assertEqual(json.loads(body), {"total_files": 0, "storage_id": "", "files": []})


if __name__ == "__main__":
    testkit.main()
