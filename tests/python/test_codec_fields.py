"""decode_fields: only the requested dotted paths, nested like decode."""

import pytest

from support import assert_same, codec_for, rosbags_case

POSE = "geometry_msgs/msg/PoseStamped"
CLOUD = "sensor_msgs/msg/PointCloud"  # header, points (Point32[]), channels


def _full(typename):
    payload, want = rosbags_case(typename, 5)
    return payload, want


CASES = [
    # (type, paths, expected built from the full decode d)
    (POSE, ["pose.position.x"], lambda d: {"pose": {"position": {"x": d["pose"]["position"]["x"]}}}),
    (POSE, ["pose"], lambda d: {"pose": d["pose"]}),
    (POSE, ["header.stamp.nanosec"],
     lambda d: {"header": {"stamp": {"nanosec": d["header"]["stamp"]["nanosec"]}}}),
    (POSE, ["header.stamp.nsec"],
     lambda d: {"header": {"stamp": {"nanosec": d["header"]["stamp"]["nanosec"]}}}),
    (POSE, ["pose.position.w"], lambda d: {"pose": {"position": {}}}),
    (POSE, ["Pose.position.x"], lambda d: {}),
    # a trailing dot asks for an empty segment below x: x leads there, so it is kept
    (POSE, ["pose.position.x."], lambda d: {"pose": {"position": {"x": d["pose"]["position"]["x"]}}}),
    (POSE, [], lambda d: {}),
    (POSE, [""], lambda d: d),
    (POSE, ["pose.orientation", "header.frame_id", "pose.orientation.w"],
     lambda d: {"header": {"frame_id": d["header"]["frame_id"]},
                "pose": {"orientation": d["pose"]["orientation"]}}),
    (CLOUD, ["points.x"], lambda d: {"points": [{"x": p["x"]} for p in d["points"]]}),
    (CLOUD, ["channels.values"],
     lambda d: {"channels": [{"values": c["values"]} for c in d["channels"]]}),
    (CLOUD, ["points"], lambda d: {"points": d["points"]}),
    (CLOUD, ["points.q", "header.stamp.sec"],
     lambda d: {"header": {"stamp": {"sec": d["header"]["stamp"]["sec"]}},
                "points": [{} for _ in d["points"]]}),
]


@pytest.mark.parametrize("typename, paths, expected", CASES)
def test_decode_fields(typename, paths, expected):
    payload, full = _full(typename)
    codec = codec_for(typename)
    assert_same(codec.decode_fields(payload, paths), expected(full))


class Paths:
    """A minimal user-defined sequence."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("make", [list, tuple, Paths])
def test_paths_may_be_any_sequence_of_str(make):
    payload, full = _full(POSE)
    got = codec_for(POSE).decode_fields(payload, make(["pose.position.x", "header.frame_id"]))
    assert got == {"header": {"frame_id": full["header"]["frame_id"]},
                   "pose": {"position": {"x": full["pose"]["position"]["x"]}}}


def test_every_standard_leaf_path_selects_the_same_value_as_decode():
    # Each top-level member requested alone gives exactly that member.
    typename = "sensor_msgs/msg/Imu"
    payload, full = _full(typename)
    codec = codec_for(typename)
    for name in full:
        assert_same(codec.decode_fields(payload, [name]), {name: full[name]})


def test_changing_paths_between_calls():
    # The codec keeps the last selection; every change of paths must be seen.
    payload, full = _full(POSE)
    codec = codec_for(POSE)
    sequence = [
        (["pose.position.x"], {"pose": {"position": {"x": full["pose"]["position"]["x"]}}}),
        (["pose.position.x"], {"pose": {"position": {"x": full["pose"]["position"]["x"]}}}),
        (["pose.position.y"], {"pose": {"position": {"y": full["pose"]["position"]["y"]}}}),
        (["pose.position.y", "header"], {"header": full["header"],
                                         "pose": {"position": {"y": full["pose"]["position"]["y"]}}}),
        (["pose.position"], {"pose": {"position": full["pose"]["position"]}}),
        ([], {}),
        ([""], full),
    ]
    for _ in range(2):
        for paths, want in sequence:
            assert_same(codec.decode_fields(payload, paths), want)
            assert_same(codec.decode_fields(payload, tuple(paths)), want)


class ShortList(list):
    """A list that owns up to holding only its first item."""

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return list.__getitem__(self, i)


def test_a_list_subclass_is_read_as_it_answers_and_not_mistaken_for_a_plain_list():
    # The same str objects in a plain list and in a subclass that shows only
    # the first: each call selects what its own argument holds, in either order.
    payload, full = _full(POSE)
    codec = codec_for(POSE)
    x, frame = "pose.position.x", "header.frame_id"
    only_x = {"pose": {"position": {"x": full["pose"]["position"]["x"]}}}
    both = {"header": {"frame_id": full["header"]["frame_id"]}, **only_x}
    for _ in range(2):
        assert_same(codec.decode_fields(payload, ShortList([x, frame])), only_x)
        assert_same(codec.decode_fields(payload, [x, frame]), both)


def test_threads_with_different_paths_share_a_codec():
    import threading

    payload, full = _full(POSE)
    codec = codec_for(POSE)
    jobs = [
        (["pose.orientation.w"], {"pose": {"orientation": {"w": full["pose"]["orientation"]["w"]}}}),
        (["header.frame_id"], {"header": {"frame_id": full["header"]["frame_id"]}}),
        (["pose"], {"pose": full["pose"]}),
    ]
    failures = []

    def work(paths, want):
        for _ in range(300):
            got = codec.decode_fields(payload, paths)
            if got != want:
                failures.append((paths, got))
                return

    threads = [threading.Thread(target=work, args=job) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
