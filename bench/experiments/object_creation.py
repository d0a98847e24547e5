"""Times the makers of object_creation.c; see the header of that file."""
import time

import arrx
buf = bytes(range(256))*16
names=["array(tc)+memoryview+frombytes","array(tc, bytes)","empty*1 + frombytes(bytes)","empty*1 + frombytes(memoryview)","dict of 7 keys","float","dict of 7 keys, template copy","dict of 3 keys","dict of 3 keys, template copy"]
for size in (72, 288, 2880, 4096):
    for w in range(4):
        best=min((lambda t0: (arrx.bench(w, buf, size, 20000), time.perf_counter()-t0)[1])(time.perf_counter()) for _ in range(7))
        print(f"{size:5d} B  {names[w]:40s} {best/20000*1e9:6.0f} ns")
for w in (4, 6, 7, 8, 5):
    best=min((lambda t0: (arrx.bench(w, buf, 0, 20000), time.perf_counter()-t0)[1])(time.perf_counter()) for _ in range(7))
    print(f"        {names[w]:40s} {best/20000*1e9:6.0f} ns")
