"""PyTorch side: a plain training loop over the same data and network.

usage: python torch_worker.py WORKLOAD REPEATS [--epochs E] [--threads N] [--compile]
Prints one JSON line with the wall time of each timed run.

With --compile (side "torch-compile") the forward pass with the loss and the
optimizer step go through torch.compile; the model and optimizer are built once
and reset in place before each run, so compiling happens in the warm-up run
only, whose time is reported as compile_s.
"""

import sys
import time
import warnings

from common import CHECK_ROWS, WORKLOADS, check_loss, checksum, emit, make_data, parse_args


def build(layers, nn):
    mods = []
    for i, (a, b) in enumerate(zip(layers[:-1], layers[1:])):
        mods.append(nn.Linear(a, b))
        if i < len(layers) - 2:
            mods.append(nn.ReLU())
    return nn.Sequential(*mods)


def reset(model, initial, opt):
    """Puts the initial weights back and clears the optimizer's state in place."""
    import torch
    with torch.no_grad():
        for p, p0 in zip(model.parameters(), initial):
            p.copy_(p0)
    for state in opt.state.values():
        for value in state.values():
            if torch.is_tensor(value):
                value.zero_()


def main():
    compiled = "--compile" in sys.argv
    argv = [a for a in sys.argv if a != "--compile"]
    side = "torch-compile" if compiled else "torch"
    name, repeats, epochs, threads = parse_args(argv)
    import numpy as np
    import torch
    from torch import nn

    torch.set_num_threads(threads)
    w = WORKLOADS[name]
    Xn, Yn, _ = make_data(name)
    data_sum = checksum(Xn, Yn)
    X = torch.from_numpy(Xn)

    if w["kind"] == "predict":
        torch.manual_seed(0)
        model = build(w["layers"], nn).eval()
        forward = torch.compile(model) if compiled else model

        def run(calls):
            t0 = time.perf_counter()
            with torch.no_grad():
                for _ in range(calls):
                    out = forward(X)
            return time.perf_counter() - t0, out

        compile_s, _ = run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, out = run(epochs)
            totals.append(t)
        extra = dict(check=float(out[:CHECK_ROWS].abs().mean()))
    else:
        Y = torch.from_numpy(Yn)
        n, bs = Xn.shape[0], w["batch"]

        # MSELoss averages over batch*columns; with one output column that
        # is the per-row sum over columns averaged over the batch.
        # CrossEntropyLoss takes the one-hot rows as class probabilities.
        loss_fn = nn.MSELoss() if w["loss"] == "mse" else nn.CrossEntropyLoss()

        def make():
            torch.manual_seed(0)
            model = build(w["layers"], nn)
            if w["opt"] == "sgd":
                opt = torch.optim.SGD(model.parameters(), lr=w["lr"])
            else:
                opt = torch.optim.Adam(model.parameters(), lr=w["lr"],
                                       betas=(0.9, 0.999), eps=1e-8)
            return model, opt

        if compiled:
            model, opt = make()
            initial = [p.detach().clone() for p in model.parameters()]
            forward_loss = torch.compile(lambda xb, yb: loss_fn(model(xb), yb))
            opt_step = torch.compile(opt.step)

        def run(n_epochs):
            if compiled:
                reset(model, initial, opt)
                m, o, fl, st = model, opt, forward_loss, opt_step
            else:
                m, o = make()
                fl, st = (lambda xb, yb: loss_fn(m(xb), yb)), o.step
            t0 = time.perf_counter()
            for _ in range(n_epochs):
                perm = torch.randperm(n)
                Xs, Ys = X[perm], Y[perm]  # row-permuted copies, once per epoch
                for s in range(0, n, bs):
                    xb, yb = Xs[s:s + bs], Ys[s:s + bs]
                    o.zero_grad()
                    loss = fl(xb, yb)
                    loss.backward()
                    st()
            return time.perf_counter() - t0, m

        compile_s, _ = run(1)  # warm-up
        totals = []
        for _ in range(repeats):
            t, model = run(epochs)
            totals.append(t)
        with torch.no_grad():
            out = model(X[:CHECK_ROWS]).numpy()
        extra = dict(check=check_loss(name, out, Yn[:CHECK_ROWS]))

    extra.update(data=data_sum, versions=dict(torch=torch.__version__, numpy=np.__version__,
                                              python=sys.version.split()[0]))
    if compiled:
        extra["compile_s"] = compile_s
    emit(side, name, epochs, threads, totals, extra)


if __name__ == "__main__":
    warnings.simplefilter("ignore")
    main()
