"""One side of the latency benchmark: per-call times of predict at a few row counts.

usage: python latency_worker.py SIDE MODELS_DIR [--threads N] [--calls N]
  SIDE        kestrix | onnxruntime | torch
  MODELS_DIR  written by benchmarks/latency.py: for each network NAME, NAME.npz (the
              dense layers' weights and biases, W{i}, b{i}) and NAME.onnx (kestrix's export)
  --threads   1 for one thread; 0 for the side's default thread count
Prints one JSON line: {"predict": {net: {rows: [p50_us, p99_us]}}, "train": {net: [p50_us, p99_us]},
"read_us": {net: µs to read the weights' floats once}}.
"""

import argparse
import json
import os
import sys
import time

import numpy as np

NETWORKS = {  # ReLU between the dense layers; the training step's loss and optimizer
    "8-32-32-1": dict(layers=[8, 32, 32, 1], loss="mse", opt="sgd", lr=0.01),
    "784-256-128-10": dict(layers=[784, 256, 128, 10], loss="ce", opt="adam", lr=0.001),
    "784-1024-1024-10": dict(layers=[784, 1024, 1024, 10], loss="ce", opt="adam", lr=0.001),
}
ROWS = (1, 8, 32, 256)
TRAIN_BATCH = 32
SEED = 7


def percentiles(times_ns):
    t = np.sort(np.asarray(times_ns, dtype=np.float64)) / 1e3
    return [float(np.percentile(t, 50)), float(np.percentile(t, 99))]


def timed_calls(call, budget_s=0.25, least=300, most=3000, warm=30):
    """Per-call times in ns: `warm` calls, then calls until the budget or `most` is spent."""
    for _ in range(warm):
        call()
    times = []
    end = time.perf_counter() + budget_s
    while len(times) < most and (len(times) < least or time.perf_counter() < end):
        t0 = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - t0)
    return times


def inputs(width, rows):
    rng = np.random.default_rng(rows)
    return rng.standard_normal((rows, width), dtype=np.float32)


def train_data(net):
    rng = np.random.default_rng(1)
    ls = NETWORKS[net]["layers"]
    X = rng.standard_normal((TRAIN_BATCH, ls[0]), dtype=np.float32)
    if NETWORKS[net]["loss"] == "mse":
        y = rng.standard_normal((TRAIN_BATCH, 1), dtype=np.float32)
    else:
        y = np.eye(ls[-1], dtype=np.float32)[rng.integers(0, ls[-1], TRAIN_BATCH)]
    return X, y


def read_time(weights):
    """µs to read the weights' floats once: NumPy's dot product of an array of that size with
    itself (BLAS sdot, one stream), warm in cache."""
    a = np.concatenate([w.ravel() for w in weights])
    return percentiles(timed_calls(lambda: np.dot(a, a), least=300, most=2000))[0]


def kestrix_side(models, nets):
    import kestrix_core as k

    out = {"predict": {}, "train": {}, "read_us": {}}
    for net in nets:
        config = NETWORKS[net]
        blob = np.load(os.path.join(models, net + ".npz"))
        n_dense = len(config["layers"]) - 1

        def build():
            m = k.Model()
            for i in range(n_dense):
                layer = k.DenseLayer(config["layers"][i], config["layers"][i + 1])
                layer.set_weights(blob[f"W{i}"])
                layer.set_bias(blob[f"b{i}"])
                m.add(layer)
                if i < n_dense - 1:
                    m.add(k.ReLULayer())
            opt = k.SGD(config["lr"]) if config["opt"] == "sgd" else k.Adam(config["lr"])
            m.compile(opt, k.MSELoss() if config["loss"] == "mse" else k.SoftmaxCrossEntropyLoss())
            return m

        m = build()
        out["predict"][net] = {}
        for rows in ROWS:
            X = inputs(config["layers"][0], rows)
            out["predict"][net][rows] = percentiles(timed_calls(lambda: m.predict(X)))
        X, y = train_data(net)
        t = build()
        out["train"][net] = percentiles(timed_calls(
            lambda: t.fit(X, y, epochs=1, batch_size=TRAIN_BATCH, verbose=False), least=200))
        out["read_us"][net] = read_time([blob[f"W{i}"] for i in range(n_dense)])
    return out


def onnxruntime_side(models, nets, threads):
    import onnxruntime as ort

    out = {"predict": {}}
    for net in nets:
        so = ort.SessionOptions()
        if threads:
            so.intra_op_num_threads = threads
            so.inter_op_num_threads = 1
        s = ort.InferenceSession(os.path.join(models, net + ".onnx"), so, providers=["CPUExecutionProvider"])
        out["predict"][net] = {}
        for rows in ROWS:
            X = inputs(NETWORKS[net]["layers"][0], rows)
            out["predict"][net][rows] = percentiles(timed_calls(lambda: s.run(None, {"input": X})))
    return out


def torch_side(models, nets, threads):
    import torch

    if threads:
        torch.set_num_threads(threads)
    out = {"predict": {}, "train": {}}
    for net in nets:
        config = NETWORKS[net]
        blob = np.load(os.path.join(models, net + ".npz"))
        n_dense = len(config["layers"]) - 1

        def build():
            mods = []
            for i in range(n_dense):
                lin = torch.nn.Linear(config["layers"][i], config["layers"][i + 1])
                with torch.no_grad():
                    lin.weight.copy_(torch.from_numpy(np.ascontiguousarray(blob[f"W{i}"].T)))
                    lin.bias.copy_(torch.from_numpy(blob[f"b{i}"].ravel()))
                mods.append(lin)
                if i < n_dense - 1:
                    mods.append(torch.nn.ReLU())
            return torch.nn.Sequential(*mods)

        model = build().eval()
        out["predict"][net] = {}
        for rows in ROWS:
            X = torch.from_numpy(inputs(config["layers"][0], rows))

            def call():
                with torch.no_grad():
                    return model(X).numpy()

            out["predict"][net][rows] = percentiles(timed_calls(call))
        train = build().train()
        opt = (torch.optim.SGD(train.parameters(), lr=config["lr"]) if config["opt"] == "sgd"
               else torch.optim.Adam(train.parameters(), lr=config["lr"]))
        loss_fn = torch.nn.MSELoss() if config["loss"] == "mse" else torch.nn.CrossEntropyLoss()
        Xn, yn = train_data(net)
        X, y = torch.from_numpy(Xn), torch.from_numpy(yn)

        def step():
            opt.zero_grad()
            loss = loss_fn(train(X), y)
            loss.backward()
            opt.step()

        out["train"][net] = percentiles(timed_calls(step, least=200))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("side", choices=("kestrix", "onnxruntime", "torch"))
    ap.add_argument("models")
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--nets", default=",".join(NETWORKS))
    a = ap.parse_args()
    nets = [n for n in a.nets.split(",") if n]
    if a.side == "kestrix":
        res = kestrix_side(a.models, nets)
    elif a.side == "onnxruntime":
        res = onnxruntime_side(a.models, nets, a.threads)
    else:
        res = torch_side(a.models, nets, a.threads)
    print(json.dumps(res))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
