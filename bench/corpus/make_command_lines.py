#!/usr/bin/env python3
"""Writes command_lines.jsonl: shell command lines of the kind coding agents run, one JSON string
per line (here-documents span several lines of shell). The step-label benchmark reads the file.
Deterministic: the same file every run."""
import json
import random

BASE = r"""
ls -la
ls
ls -la src/
tree -L 2
pwd
cat package.json
cat src/main.rs
head -50 src/lib.rs
tail -n 100 logs/app.log
wc -l src/*.py
sed -n '1,80p' src/server/routes.ts
sed -i 's/foo/bar/g' src/config.ts
sed -i.bak -e 's/v1/v2/' Cargo.toml
grep -rn "TODO" src/
grep -R "fn main" --include=*.rs .
rg "useEffect" src/components
rg -n --hidden "API_URL" .
rg -l "deprecated" -g '*.py'
find . -name "*.test.ts" -not -path "*/node_modules/*"
find src -type f | head -20
fd -e rs
git status
git status --short
git diff
git diff --stat HEAD~1
git log --oneline -20
git log --oneline --graph --all
git log -S "parse_config" --oneline
git log --grep=fix --since=2.weeks
git show HEAD --stat
git blame src/main.rs
git add -A
git add src/ tests/
git commit -m "Fix the parser for empty input"
git commit -am "wip"
git push origin HEAD
git push -u origin feature/login
git pull --rebase
git fetch origin
git checkout -b feature/cache
git checkout main
git switch -c fix/ci
git rebase origin/main
git merge --no-ff feature/x
git stash
git stash pop
git reset --hard HEAD~1
git cherry-pick abc1234
git branch -a
git remote -v
git rev-parse HEAD
git clone https://github.com/example/repo.git
git worktree add ../wt main
git grep -n "unsafe"
gh pr create --fill
gh pr create --title "Add cache" --body "Adds a cache"
gh pr view 42
gh pr checks
gh pr merge 42 --squash
gh pr list --state open
gh run list --limit 5
gh run view 12345 --log-failed
gh api repos/example/repo/pulls/42/comments
gh issue list
gh repo clone example/repo
gh release create v1.2.0 --generate-notes
npm install
npm ci
npm i -D vitest
npm test
npm run test:unit
npm run test -- --watch=false
npm run lint
npm run build
npm run dev
npm run typecheck
npm run format
npm run deploy:staging
npm publish
npx tsc --noEmit
npx eslint . --fix
npx prettier --write .
npx vitest run
npx jest --coverage
npx playwright test
npx prisma migrate dev
pnpm install
pnpm test
pnpm --filter web build
pnpm exec tsc
pnpm lint
yarn
yarn install --frozen-lockfile
yarn test
yarn build
yarn dlx create-vite app
bun install
bun test
bun run dev
cargo build
cargo build --release
cargo test
cargo test --workspace -- --nocapture
cargo clippy --all-targets -- -D warnings
cargo fmt --check
cargo check
cargo run --bin server
cargo add serde --features derive
cargo +nightly fmt
cargo nextest run
go test ./...
go build ./cmd/server
go vet ./...
go mod tidy
go run main.go
python -m pytest -x -q
python -m pytest tests/test_api.py::test_login
python3 -m pip install -r requirements.txt
python manage.py migrate
python manage.py test
python scripts/seed.py
python -c "import sys; print(sys.version)"
python3 --version
pytest -q
pytest tests/ -k "not slow"
pip install -e .
pip list
uv sync
uv run pytest
uv run --with rich python x.py
uv pip install httpx
poetry install
poetry run pytest
ruff check .
ruff format .
mypy src/
black --check .
flake8
make
make test
make build
make lint
make clean
make -j8
make -C build install
just test
cmake -S . -B build
cmake --build build -j 8
ctest --output-on-failure
ninja -C build
docker build -t app .
docker compose up -d
docker compose up --build
docker compose logs -f api
docker ps
docker exec -it db psql -U postgres
docker run --rm -it node:20 bash
kubectl get pods -n staging
kubectl apply -f k8s/
kubectl logs deploy/api
helm upgrade --install api ./chart
terraform plan
terraform apply -auto-approve
vercel --prod
vercel logs app.example.com
fly deploy
wrangler deploy
aws s3 sync dist/ s3://bucket
aws sts get-caller-identity
curl -s http://localhost:3000/health
curl -sSf https://api.example.com/v1/status | jq .
curl -X POST -H "Content-Type: application/json" -d '{"a":1}' localhost:8080/api
wget https://example.com/file.tar.gz
echo $PATH
echo "hello" > notes.txt
printf '%s\n' a b c
export NODE_ENV=production
mkdir -p src/components
touch src/index.ts
rm -rf node_modules dist
cp .env.example .env
mv old.ts new.ts
chmod +x scripts/run.sh
tar -xzf archive.tar.gz
unzip data.zip
ln -s ../shared shared
which node
node --version
node scripts/build.js
node --test
env
printenv | grep NODE
ps aux | grep node
lsof -i :3000
df -h
du -sh node_modules
uname -a
sleep 5
jq '.scripts' package.json
diff a.txt b.txt
sort data.csv | uniq -c | sort -rn | head
awk -F, '{print $2}' data.csv
tsc
tsc --noEmit -p tsconfig.json
vite build
next build
next dev
webpack --mode production
gradle test
./gradlew assembleDebug
./gradlew :app:testDebugUnitTest
mvn -q verify
mvn package -DskipTests
dotnet build
dotnet test
flutter pub get
flutter test
dart analyze
swift build
swift test
zig build test
deno test -A
deno check main.ts
brew install jq
apt-get install -y libssl-dev
sudo apt update
rustup component add clippy
bundle install
bundle exec rspec spec/models
rake db:migrate
composer install
php artisan migrate
./scripts/setup.sh
bash scripts/deploy.sh staging
sh ./configure
tavrel post "Build finished"
tavrel status
""".strip().splitlines()

PREFIXES = ["", "", "", "cd {d} && ", "cd {d}; ", "FORCE_COLOR=0 ", "timeout 600 ", "CI=1 "]
SUFFIXES = ["", "", "", " 2>&1", " 2>&1 | tail -50", " | head -40", " > /tmp/out.log 2>&1",
            " || true", " && echo done", " | grep -i error"]
DIRS = ["src", "web", "api", "packages/core", "backend", "frontend", "/workspace/repo", "crates/cli"]


def shell_wrapped(cmd, rng):
    q = cmd.replace("'", "'\\''")
    return rng.choice(["bash -lc '{}'", "sh -c '{}'", "zsh -lc '{}'"]).format(q)


def main():
    rng = random.Random(20261214)
    lines = []
    for cmd in BASE:
        lines.append(cmd)
    while len(lines) < 3000:
        cmd = rng.choice(BASE)
        roll = rng.random()
        suffix = rng.choice(SUFFIXES)
        if roll < 0.15:
            cmd = cmd + " && " + rng.choice(BASE)
        elif roll < 0.2:
            cmd = "cat <<'EOF' > " + rng.choice(["notes.md", "src/x.py", "patch.diff"]) + "\nline one\nEOF"
            suffix = ""
        line = rng.choice(PREFIXES).format(d=rng.choice(DIRS)) + cmd + suffix
        if rng.random() < 0.12:
            line = shell_wrapped(line, rng)
        lines.append(line)
    with open("command_lines.jsonl", "w") as f:
        for line in lines:
            f.write(json.dumps(line) + "\n")


if __name__ == "__main__":
    main()
