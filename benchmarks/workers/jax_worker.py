"""JAX side: a whole epoch compiled (jit of a lax.scan over the mini-batches).

usage: python jax_worker.py WORKLOAD REPEATS [--epochs E] [--threads N]
Prints one JSON line with the wall time of each timed run, and the time of the
first (compiling) run as compile_s.

One jitted call runs a whole epoch: the shuffle (a permutation drawn from the
epoch's key and row-permuted copies, as the other sides do), then the
mini-batch steps as one lax.scan (forward, loss, gradients, optimizer update).
Predict is one jitted forward pass over all rows.
"""

import sys
import time

from common import CHECK_ROWS, WORKLOADS, check_loss, checksum, emit, make_data, parse_args


def init(layers, np):
    """Glorot-uniform weights and zero biases, from a fixed NumPy seed."""
    rng = np.random.default_rng(0)
    params = []
    for a, b in zip(layers[:-1], layers[1:]):
        limit = np.sqrt(6.0 / (a + b))
        params.append((rng.uniform(-limit, limit, (a, b)).astype(np.float32), np.zeros(b, np.float32)))
    return params


def main():
    name, repeats, epochs, threads = parse_args(sys.argv)
    import numpy as np
    import jax
    import jax.numpy as jnp

    w = WORKLOADS[name]
    Xn, Yn, _ = make_data(name)
    data_sum = checksum(Xn, Yn)
    X = jnp.asarray(Xn)

    def forward(params, x):
        for i, (W, b) in enumerate(params):
            x = x @ W + b
            if i < len(params) - 1:
                x = jax.nn.relu(x)
        return x

    if w["kind"] == "predict":
        params = jax.tree_util.tree_map(jnp.asarray, init(w["layers"], np))
        predict = jax.jit(forward)

        def run(calls):
            t0 = time.perf_counter()
            for _ in range(calls):
                out = predict(params, X).block_until_ready()
            return time.perf_counter() - t0, out

        compile_s, _ = run(1)
        totals = [run(epochs)[0] for _ in range(repeats)]
        out = np.asarray(predict(params, X))
        extra = dict(check=float(np.abs(out[:CHECK_ROWS]).mean()))
    else:
        Y = jnp.asarray(Yn)
        n, bs = Xn.shape[0], w["batch"]
        lr, adam = w["lr"], w["opt"] == "adam"
        b1, b2, eps = 0.9, 0.999, 1e-8

        def loss_fn(params, xb, yb):
            out = forward(params, xb)
            if w["loss"] == "mse":
                return jnp.mean(jnp.sum((out - yb) ** 2, axis=1))
            return -jnp.mean(jnp.sum(yb * jax.nn.log_softmax(out), axis=1))

        def step(state, batch):
            params, m, v, t = state
            xb, yb = batch
            loss, grads = jax.value_and_grad(loss_fn)(params, xb, yb)
            if adam:
                t = t + 1
                m = jax.tree_util.tree_map(lambda m_, g: b1 * m_ + (1 - b1) * g, m, grads)
                v = jax.tree_util.tree_map(lambda v_, g: b2 * v_ + (1 - b2) * g * g, v, grads)
                c1, c2 = 1 - b1 ** t, 1 - b2 ** t
                params = jax.tree_util.tree_map(
                    lambda p, m_, v_: p - lr * (m_ / c1) / (jnp.sqrt(v_ / c2) + eps), params, m, v)
            else:
                params = jax.tree_util.tree_map(lambda p, g: p - lr * g, params, grads)
            return (params, m, v, t), loss

        @jax.jit
        def epoch(state, key):
            perm = jax.random.permutation(key, n)
            xs = X[perm].reshape(n // bs, bs, -1)
            ys = Y[perm].reshape(n // bs, bs, -1)
            state, losses = jax.lax.scan(step, state, (xs, ys))
            return state, losses.mean()

        def fresh_state():
            params = jax.tree_util.tree_map(jnp.asarray, init(w["layers"], np))
            zeros = jax.tree_util.tree_map(jnp.zeros_like, params)
            return (params, zeros, zeros, jnp.float32(0))

        def run(n_epochs):
            state = fresh_state()
            key = jax.random.PRNGKey(0)
            jax.block_until_ready(state)
            t0 = time.perf_counter()
            for _ in range(n_epochs):
                key, sub = jax.random.split(key)
                state, mean = epoch(state, sub)
            jax.block_until_ready(state)
            return time.perf_counter() - t0, state

        compile_s, _ = run(1)
        totals = []
        for _ in range(repeats):
            t, state = run(epochs)
            totals.append(t)
        out = np.asarray(forward(state[0], X[:CHECK_ROWS]))
        extra = dict(check=check_loss(name, out, Yn[:CHECK_ROWS]))

    extra.update(data=data_sum, compile_s=compile_s,
                 versions=dict(jax=jax.__version__, numpy=np.__version__, python=sys.version.split()[0]))
    emit("jax", name, epochs, threads, totals, extra)


if __name__ == "__main__":
    main()
