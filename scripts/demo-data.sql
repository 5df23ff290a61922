-- Demo data for Merovane: a small shop selling coffee, tea and accessories in four regions,
-- with two years (2024 and 2025) of daily orders. Everything lives in the schema "shop" and is
-- rebuilt from scratch on each run. The numbers follow a trend, a season, a weekly rhythm and
-- a December gift peak, with noise from a hash so that every run makes the same data.

\set ON_ERROR_STOP on
SET client_min_messages = warning;

DROP SCHEMA IF EXISTS shop CASCADE;
CREATE SCHEMA shop;

CREATE TABLE shop.regions (
  id     integer PRIMARY KEY,
  name   text NOT NULL UNIQUE,
  weight numeric NOT NULL  -- relative size of the region's business
);

INSERT INTO shop.regions (id, name, weight) VALUES
  (1, 'North', 1.00),
  (2, 'South', 1.35),
  (3, 'East',  0.80),
  (4, 'West',  1.10);

CREATE TABLE shop.products (
  id         integer PRIMARY KEY,
  name       text NOT NULL UNIQUE,
  category   text NOT NULL,
  unit_price numeric(10,2) NOT NULL,
  popularity numeric NOT NULL  -- mean orders per region and day, before trend and season
);

INSERT INTO shop.products (id, name, category, unit_price, popularity) VALUES
  (1, 'Espresso beans 1 kg',  'Coffee',    24.90, 3.0),
  (2, 'Filter coffee 500 g',  'Coffee',    11.50, 2.4),
  (3, 'Green tea 100 g',      'Tea',        7.80, 1.6),
  (4, 'Earl Grey 250 g',      'Tea',        9.40, 1.2),
  (5, 'Hand grinder',         'Equipment', 59.00, 0.35),
  (6, 'Pour-over kettle',     'Equipment', 74.00, 0.25),
  (7, 'Ceramic mug',          'Tableware', 12.00, 0.9),
  (8, 'Travel tumbler',       'Tableware', 19.50, 0.6);

CREATE TABLE shop.orders (
  id         bigserial PRIMARY KEY,
  ordered_at timestamptz NOT NULL,
  region_id  integer NOT NULL REFERENCES shop.regions,
  product_id integer NOT NULL REFERENCES shop.products,
  quantity   integer NOT NULL CHECK (quantity > 0),
  amount     numeric(12,2) NOT NULL
);

-- A number in [0, 1) that depends only on its key.
CREATE FUNCTION shop.noise(key text) RETURNS double precision
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT (abs(hashtextextended(key, 20240101)) % 100000) / 100000.0 $$;

WITH days AS (
  SELECT d::date AS day, d::date - date '2024-01-01' AS n
  FROM generate_series(date '2024-01-01', date '2025-12-31', interval '1 day') AS d
),
plan AS (
  SELECT dy.day, r.id AS region_id, p.id AS product_id, p.unit_price,
         p.popularity * r.weight
           * (1 + 0.4 * dy.n / 730.0)                                               -- growth
           * (1 + 0.2 * cos(2 * pi() * (extract(doy FROM dy.day) - 15) / 365.0))    -- winter
           * CASE WHEN extract(isodow FROM dy.day) >= 6 THEN 1.3 ELSE 1 END         -- weekend
           * CASE WHEN extract(month FROM dy.day) = 12
                   AND p.category IN ('Equipment', 'Tableware') THEN 2.2 ELSE 1 END  -- gifts
           AS rate
  FROM days dy CROSS JOIN shop.regions r CROSS JOIN shop.products p
)
INSERT INTO shop.orders (ordered_at, region_id, product_id, quantity, amount)
SELECT (plan.day + make_interval(mins => 420 + floor(840 * shop.noise(kk.key || 't'))::int))
         AT TIME ZONE 'UTC',
       plan.region_id, plan.product_id, q.quantity, q.quantity * plan.unit_price
FROM plan
CROSS JOIN LATERAL generate_series(
  1, floor(plan.rate * (0.4 + 1.2 * shop.noise(plan.day || ':' || plan.region_id || ':' || plan.product_id))
          + shop.noise(plan.day || ':' || plan.region_id || ':' || plan.product_id || 'n'))::int) AS k
CROSS JOIN LATERAL (SELECT plan.day || ':' || plan.region_id || ':' || plan.product_id || ':' || k AS key) AS kk
CROSS JOIN LATERAL (SELECT 1 + floor(3 * shop.noise(kk.key || 'q'))::int AS quantity) AS q
ORDER BY 1;

CREATE INDEX orders_ordered_at ON shop.orders (ordered_at);
ANALYZE shop.regions, shop.products, shop.orders;
